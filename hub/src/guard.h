#pragma once
// Who may call the control interface. The interface listens on 127.0.0.1 only, but any web page
// the machine's browser opens can send it requests, so:
// - CORS admits exactly the shell's page origin;
// - a request from another Origin is refused, and so is a POST or DELETE without the admitted
//   Origin (a plain form post from elsewhere must not stop the services);
// - a Host other than 127.0.0.1 or localhost at the interface's own port is refused, so that a
//   name rebound to 127.0.0.1 does not reach it;
// - the privileged operations need the control token, compared in constant time.

#include <httplib.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The one place that names the admitted origins.
inline constexpr std::array<std::string_view, 1> kAdmittedOrigins = {"velmo://localhost"};

bool origin_admitted(std::string_view origin);
bool host_admitted(std::string_view host, std::uint16_t port);
bool token_matches(std::string_view given, std::string_view expected);

// Applies the origin and host rules to every request and answers preflights.
void install_guard(httplib::Server& server, std::uint16_t port);

// Whether the request carries the control token; answers the error body itself when not.
bool require_token(const httplib::Request& req, httplib::Response& res,
                   const std::string& control_token);
