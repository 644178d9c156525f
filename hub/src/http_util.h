#pragma once
// JSON answers of the control interface. Every answer but the acknowledgement's has a JSON body;
// a failure is the error body {"error": "<message for the user>", "code": "<reason>"}.

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

inline void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

inline void send_error(httplib::Response& res, int status, const std::string& message,
                       const std::string& code = "") {
  nlohmann::json body = {{"error", message}};
  if (!code.empty()) body["code"] = code;
  send_json(res, status, body);
}
