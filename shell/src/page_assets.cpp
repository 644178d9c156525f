/*
 * Answers the dashboard's files, carried in the executable, under the page origin, and adapts
 * /index.html to the content-security policy. serve_page_file maps a URI to a bundle path with
 * page_path_of and picks a MIME type by extension. For the index page it completes the policy with
 * the bundle's precomputed script hashes and the style nonce, which add_style_nonce writes into
 * the first <style> tag lacking one. A small scanner (find_ci, tag_end, next_tag, has_attribute)
 * finds start tags without regard to letter case and skips text inside quoted attribute values. It
 * is not a full HTML parser. inline_scripts uses the same scanner to list the bodies of scripts
 * without src.
 */
#include "page_assets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace {

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Case-insensitive search, as HTML tag names are.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  // Only hay is lowered, so the needle must already be in lower case; every caller here passes a
  // lower-case literal or slice.
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < needle.size() && same; ++j) same = lower(hay[i + j]) == needle[j];
    if (same) return i;
  }
  return std::string_view::npos;
}

// Ends a tag or attribute name, so "<scripts" or "<styled" is not taken for "<script" or "<style".
bool is_name_end(char c) {
  return c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Whether a tag's attribute text names the attribute `name` (outside quoted values).
bool has_attribute(std::string_view attrs, std::string_view name) {
  char quote = 0;
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    char c = attrs[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    // A name counts only at the start of the attribute text or after white space, so "data-src"
    // does not match "src". In ` type="module" src="a.js"`, the "src" after the space is followed
    // by '=', which answers true.
    bool at_start = i == 0 || std::isspace(static_cast<unsigned char>(attrs[i - 1])) != 0;
    if (!at_start || i + name.size() > attrs.size()) continue;
    if (find_ci(attrs.substr(i, name.size()), name, 0) != 0) continue;
    std::size_t after = i + name.size();
    if (after == attrs.size() || attrs[after] == '=' || is_name_end(attrs[after])) return true;
  }
  return false;
}

// The end of a start tag that begins at `open` ('<'), skipping '>' inside quoted values.
std::size_t tag_end(std::string_view html, std::size_t open) {
  // An opening quote that is never closed leaves the tag without an end, giving npos.
  char quote = 0;
  for (std::size_t i = open; i < html.size(); ++i) {
    char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The next start tag `<name ...>` at or after `from`: its position and the end of the tag.
std::pair<std::size_t, std::size_t> next_tag(std::string_view html, std::string_view name,
                                             std::size_t from) {
  std::string open = "<" + std::string(name);
  for (std::size_t at = find_ci(html, open, from); at != std::string_view::npos;
       at = find_ci(html, open, at + 1)) {
    std::size_t after = at + open.size();
    // A name reaching the very end of the text is let through; tag_end then finds no '>' and the
    // search stops.
    if (after < html.size() && !is_name_end(html[after])) continue;
    std::size_t end = tag_end(html, at);
    if (end == std::string_view::npos) break;
    return {at, end};
  }
  return {std::string_view::npos, std::string_view::npos};
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name. "/a.b/file" therefore has no extension
  // and is answered as application/octet-stream.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext;
  // The extension is lowered first, so ".PNG" finds image/png.
  for (char c : path.substr(dot)) ext += lower(c);
  for (const auto& [suffix, type] : kTypes) {
    if (suffix == ext) return type;
  }
  return "application/octet-stream";
}

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t from = 0;
  for (;;) {
    auto [at, end] = next_tag(html, "script", from);
    if (at == std::string_view::npos) break;
    // Seven is the length of "<script"; what remains up to '>' is the attribute text.
    std::string_view attrs = html.substr(at + 7, end - (at + 7));
    std::size_t close = find_ci(html, "</script", end + 1);
    // A script element without a closing tag ends the listing, and any later scripts are not
    // collected.
    if (close == std::string_view::npos) break;
    // A script with src has no inline body to hash, but its closing tag is still skipped.
    if (!has_attribute(attrs, "src")) scripts.push_back(html.substr(end + 1, close - (end + 1)));
    from = close + 1;
  }
  return scripts;
}

std::string complete_content_policy(std::span<const std::string_view> script_hashes,
                                    std::string_view style_nonce) {
  std::string policy(kBaseContentPolicy);
  policy += "; script-src 'self'";
  for (std::string_view hash : script_hashes) {
    policy += " '";
    policy += hash;
    policy += "'";
  }
  policy += "; style-src 'self'";
  // An empty nonce adds no nonce source, so no inline style is admitted by nonce.
  if (!style_nonce.empty()) {
    policy += " 'nonce-";
    policy += style_nonce;
    policy += "'";
  }
  return policy;
}

std::string add_style_nonce(std::string_view html, std::string_view nonce) {
  std::size_t from = 0;
  for (;;) {
    auto [at, end] = next_tag(html, "style", from);
    if (at == std::string_view::npos) return std::string(html);
    std::string_view attrs = html.substr(at + 6, end - (at + 6));
    if (!has_attribute(attrs, "nonce")) {
      // The nonce goes right after "<style", ahead of any existing attributes: `<style media="x">`
      // becomes `<style nonce="N" media="x">`.
      std::string out(html.substr(0, at + 6));
      out += " nonce=\"";
      out += nonce;
      out += "\"";
      out += html.substr(at + 6);
      return out;
    }
    // This style already has a nonce, so the search resumes after its tag to find the next style.
    from = end;
  }
}

std::string page_path_of(std::string_view uri) {
  std::string prefix = std::string(kPageOrigin) + "/";
  if (uri.size() < prefix.size()) return "";
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(uri[i]) != prefix[i]) return "";
  }
  // Starting one character back keeps the leading slash of the path.
  std::string_view rest = uri.substr(prefix.size() - 1);
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
  if (rest == "/") return "/index.html";
  return std::string(rest);
}

PageResponse serve_page_file(const PageBundle& bundle, std::string_view uri,
                             std::string_view style_nonce) {
  PageResponse response;
  // A 404 also carries the base policy.
  response.content_policy = std::string(kBaseContentPolicy);
  std::string path = page_path_of(uri);
  auto file = std::find_if(bundle.files.begin(), bundle.files.end(),
                           [&](const PageFile& f) { return f.path == path; });
  if (path.empty() || file == bundle.files.end()) {
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    response.body = "404 Not Found";
    return response;
  }
  response.status = 200;
  response.content_type = std::string(mime_type_for(path));
  // Only the index page gets the completed policy. Other files keep the base policy, which admits
  // scripts and styles from 'self' alone.
  if (path == "/index.html") {
    response.content_policy = complete_content_policy(bundle.index_script_hashes, style_nonce);
    response.body = add_style_nonce(file->bytes, style_nonce);
  } else {
    response.body = std::string(file->bytes);
  }
  return response;
}
