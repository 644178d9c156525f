#pragma once
// The page's messages over the bridge: {"secret": ..., "cmd": ..., "args": ...} as JSON text.

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

struct BridgeRequest {
  std::string cmd;
  nlohmann::json args;  // an object when the message has no "args"
};

// The command a message asks for, or the refusal the page is answered with: "acceso denegado"
// when the message does not carry this run's secret, "falta el nombre de la orden" when it names
// no command, "el mensaje está anidado demasiado hondo" when arrays and objects nest more than 64
// deep. Never throws on any text.
std::variant<BridgeRequest, std::string> parse_bridge_message(std::string_view json_text,
                                                              std::string_view secret);

// Constant-time comparison, so the secret cannot be guessed a character at a time.
bool same_secret(std::string_view a, std::string_view b);
