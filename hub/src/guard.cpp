/*
 * Implements the guard that the control server runs before routing, and the predicates it is built
 * from. Each request is checked in a fixed order: Host, then Origin, then a non-read without
 * Origin, then the CORS preflight, then the control token. The first rule that fails writes an
 * error answer and ends the request. admit_refusal is separate because it is meant for answers the
 * server makes by itself, which never pass through this guard.
 */
#include "guard.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

#include "http_util.h"

namespace {

constexpr const char* kAllowedMethods = "GET, POST, DELETE";
// Kept in lower case because headers_allowed lowers each requested name before it looks it up
// here.
constexpr std::array<std::string_view, 2> kAllowedHeaders = {"content-type", "x-hub-control-token"};

// Each char is cast to unsigned char before std::tolower, because passing a negative char value to
// it is undefined.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only spaces and tabs are trimmed; an all-blank or empty item comes back as "", and
// headers_allowed then skips it.
std::string trim(std::string_view text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = text.find_last_not_of(" \t");
  return std::string(text.substr(b, e - b + 1));
}

// Splits the comma-separated list, then trims and lowers each name. "Content-Type,
// X-Hub-Control-Token" passes, and so does an absent header (an empty list). "content-type,
// x-other" fails at its second name.
bool headers_allowed(const std::string& requested) {
  std::stringstream list(requested);
  std::string item;
  while (std::getline(list, item, ',')) {
    std::string name = lower(trim(item));
    if (name.empty()) continue;
    if (std::find(kAllowedHeaders.begin(), kAllowedHeaders.end(), name) == kAllowedHeaders.end()) {
      return false;
    }
  }
  return true;
}

// The reads that reveal no secret; HEAD is answered by the same handlers as GET.
constexpr std::array<std::string_view, 4> kOpenReads = {"/api/status", "/api/update/status",
                                                        "/api/backup/status", "/api/backup/list"};

void refuse_origin(httplib::Response& res) {
  send_error(res, 403, "Solicitud rechazada: origen no permitido.", "ORIGIN_NOT_ALLOWED");
}

}  // namespace

bool origin_admitted(std::string_view origin) {
  return std::find(kAdmittedOrigins.begin(), kAdmittedOrigins.end(), origin) !=
         kAdmittedOrigins.end();
}

bool host_admitted(std::string_view host, std::uint16_t port) {
  // The last colon splits the name from the port. For an IPv6 literal such as "[::1]:8080" the
  // name is "[::1]", which is never admitted.
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = host.substr(0, colon);
  std::string_view digits = host.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole port text must parse and equal `port`: "localhost:8080x" fails here, and a value
  // above 65535 can never equal a std::uint16_t port.
  if (ec != std::errc() || end != digits.data() + digits.size() || value != port) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == y;
           });
  };
  return name == "127.0.0.1" || same(name, "localhost");
}

bool token_matches(std::string_view given, std::string_view expected) {
  // Hashing both first makes the comparison take the same time whatever their lengths.
  unsigned char a[32];
  unsigned char b[32];
  crypto_generichash(a, sizeof a, reinterpret_cast<const unsigned char*>(given.data()),
                     given.size(), nullptr, 0);
  crypto_generichash(b, sizeof b, reinterpret_cast<const unsigned char*>(expected.data()),
                     expected.size(), nullptr, 0);
  // An empty expected token refuses every given token, the empty one included, so an unset token
  // never opens the interface.
  return !expected.empty() && sodium_memcmp(a, b, sizeof a) == 0;
}

bool open_without_token(std::string_view method, std::string_view path) {
  // HEAD counts as a read because the GET handlers answer it.
  if (method != "GET" && method != "HEAD") return false;
  return std::find(kOpenReads.begin(), kOpenReads.end(), path) != kOpenReads.end();
}

void install_guard(HttpServer& server, std::uint16_t port, std::string control_token) {
  server.set_pre_routing_handler([port, token = std::move(control_token)](
                                     const httplib::Request& req, httplib::Response& res) {
    // A request without a Host header is refused the same way as one with a wrong host.
    auto host = req.headers.find("Host");
    if (host == req.headers.end() || !host_admitted(host->second, port)) {
      send_error(res, 403, "Solicitud rechazada: host no permitido.", "HOST_NOT_ALLOWED");
      return true;
    }
    auto origin = req.headers.find("Origin");
    bool has_origin = origin != req.headers.end();
    if (has_origin && !origin_admitted(origin->second)) {
      refuse_origin(res);
      return true;
    }
    // An OPTIONS request without an Origin header is refused here as well, since it is neither GET
    // nor HEAD.
    bool reads_only = req.method == "GET" || req.method == "HEAD";
    if (!has_origin && !reads_only) {
      refuse_origin(res);
      return true;
    }
    if (has_origin) {
      // The value is the admitted origin itself, never text taken from elsewhere.
      res.headers.emplace("Access-Control-Allow-Origin", origin->second);
      res.headers.emplace("Vary", "Origin");
    }
    // A preflight only gets this far with an admitted Origin. It is answered before the token
    // check because the preflight itself does not carry the token.
    if (req.method == "OPTIONS") {
      std::string method = req.get_header_value("Access-Control-Request-Method");
      if (method != "GET" && method != "POST" && method != "DELETE") {
        send_error(res, 403, "Solicitud rechazada: método no permitido.", "METHOD_NOT_ALLOWED");
        return true;
      }
      if (!headers_allowed(req.get_header_value("Access-Control-Request-Headers"))) {
        send_error(res, 403, "Solicitud rechazada: cabecera no permitida.", "HEADER_NOT_ALLOWED");
        return true;
      }
      // Max-Age 600 lets the browser reuse this preflight answer for ten minutes.
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", kAllowedMethods);
      res.set_header("Access-Control-Allow-Headers", "Content-Type, X-Hub-Control-Token");
      res.set_header("Access-Control-Max-Age", "600");
      return true;
    }
    // Decided before the body is read, so a caller without the token cannot make the hub take
    // in even the largest body it accepts.
    if (!open_without_token(req.method, req.path) &&
        !token_matches(req.get_header_value("X-Hub-Control-Token"), token)) {
      send_error(res, 401, "Token de control no válido.", "INVALID_CONTROL_TOKEN");
      return true;
    }
    // False hands the request on to the routes.
    return false;
  });
}

void admit_refusal(const httplib::Request& req, httplib::Response& res) {
  // The statuses of the server's own refusals; the guard's refusals keep no CORS headers.
  bool library_refusal =
      res.status == 400 || res.status == 413 || res.status == 414 || res.status == 431;
  // An answer that already carries an allowed origin, or that has some other status, is left as it
  // is.
  if (!library_refusal || res.has_header("Access-Control-Allow-Origin")) return;
  auto origin = req.headers.find("Origin");
  // A request that names an origin other than the admitted one gets no CORS headers, so that page
  // cannot read the error.
  if (origin != req.headers.end() && !origin_admitted(origin->second)) return;
  // A request refused before its headers were read names no origin; the page's origin is the
  // only one that may read the answer, and the answer is a plain error body.
  res.set_header("Access-Control-Allow-Origin", std::string(kAdmittedOrigins.front()));
  res.set_header("Vary", "Origin");
}
