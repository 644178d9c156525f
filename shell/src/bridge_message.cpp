#include "bridge_message.h"

std::variant<BridgeRequest, std::string> parse_bridge_message(std::string_view json_text,
                                                              std::string_view secret) {
  const nlohmann::json request = nlohmann::json::parse(json_text, nullptr, false);
  const auto field = [&](const char* name) -> const nlohmann::json* {
    if (!request.is_object()) return nullptr;
    auto it = request.find(name);
    return it == request.end() ? nullptr : &*it;
  };
  const nlohmann::json* given = field("secret");
  if (given == nullptr || !given->is_string() ||
      !same_secret(given->get_ref<const std::string&>(), secret)) {
    return std::string("acceso denegado");
  }
  const nlohmann::json* cmd = field("cmd");
  if (cmd == nullptr || !cmd->is_string()) return std::string("falta el nombre de la orden");
  const nlohmann::json* args = field("args");
  return BridgeRequest{cmd->get<std::string>(), args != nullptr ? *args : nlohmann::json::object()};
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  }
  return diff == 0;
}
