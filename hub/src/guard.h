#pragma once
// Who may call the control interface. The interface listens on 127.0.0.1 only, but any web page
// the machine's browser opens can send it requests, so:
// - CORS admits exactly the shell's page origin;
// - a request from another Origin is refused, and so is a POST or DELETE without the admitted
//   Origin (a plain form post from elsewhere must not stop the services);
// - a Host other than 127.0.0.1 or localhost at the interface's own port is refused, so that a
//   name rebound to 127.0.0.1 does not reach it;
// - every call needs the control token, compared in constant time, except the reads that reveal
//   no secret (the status records and the backup list) and the preflights: any program on the
//   machine can send these headers, and only the token tells the shell's page apart from it.

#include <httplib.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "http_server.h"

// The one place that names the admitted origins.
inline constexpr std::array<std::string_view, 1> kAdmittedOrigins = {"velmo://localhost"};

bool origin_admitted(std::string_view origin);
bool host_admitted(std::string_view host, std::uint16_t port);
bool token_matches(std::string_view given, std::string_view expected);

// Whether a call may be made without the control token.
bool open_without_token(std::string_view method, std::string_view path);

// Applies the origin, host and token rules to every request and answers preflights.
void install_guard(HttpServer& server, std::uint16_t port, std::string control_token);

// For answers that the server makes by itself (a malformed or oversized request, before any
// rule ran): the admitted origin's CORS headers, so that the page can read the error body. Not for
// a request that names another origin.
void admit_refusal(const httplib::Request& req, httplib::Response& res);
