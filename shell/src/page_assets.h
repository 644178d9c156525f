#pragma once
// The dashboard's page files as the executable carries them, and how they are answered under the
// shell's own origin: MIME types, the content-security policy and its completion for the page's
// own inline markup.

#include <span>
#include <string>
#include <string_view>
#include <vector>

// The one origin the page lives at; the hub server admits exactly this origin.
inline constexpr std::string_view kPageOrigin = "velmo://localhost";
inline constexpr std::string_view kPageScheme = "velmo";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kBaseContentPolicy =
    "default-src 'self'; connect-src 'self' http://127.0.0.1:*";

struct PageFile {
  std::string_view path;  // "/index.html", "/assets/index-abc.js", ...
  std::string_view bytes;
};

struct PageBundle {
  std::span<const PageFile> files;
  // "sha256-{base64}" of each inline script of /index.html, computed when the bundle was made.
  std::span<const std::string_view> index_script_hashes;
};

struct PageResponse {
  int status = 404;
  std::string content_type;
  std::string content_policy;
  std::string body;
};

// The MIME type for a file name by its extension; module scripts get a JavaScript type.
std::string_view mime_type_for(std::string_view path);

// The bodies of the inline scripts (those without a src attribute) of an HTML text, in order.
std::vector<std::string_view> inline_scripts(std::string_view html);

// The base policy completed with the inline scripts' hashes and the inline style's nonce.
std::string complete_content_policy(std::span<const std::string_view> script_hashes,
                                    std::string_view style_nonce);

// Writes nonce="..." into the first <style> element that has none.
std::string add_style_nonce(std::string_view html, std::string_view nonce);

// The path part of a page URI ("velmo://localhost/a/b.js?x#y" gives "/a/b.js"), or "" when the
// URI is not under the shell's origin. "/" stands for "/index.html".
std::string page_path_of(std::string_view uri);

// The answer for a page URI: the file with its type and policy, or a 404. /index.html gets the
// completed policy and the nonce written into its inline style.
PageResponse serve_page_file(const PageBundle& bundle, std::string_view uri,
                             std::string_view style_nonce);
