#include "bridge_message.h"

namespace {

// Arrays and objects nested this deep are no command's arguments. Deeper ones are refused before
// they are parsed: copying or writing such a value recurses once per level, and a page could
// exhaust the stack with a message of a few megabytes.
constexpr std::size_t kMaxNesting = 64;

// Whether the JSON text nests arrays and objects deeper than `limit`, counted without parsing it
// (brackets inside strings do not count).
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::variant<BridgeRequest, std::string> parse_bridge_message(std::string_view json_text,
                                                              std::string_view secret) {
  if (nests_deeper_than(json_text, kMaxNesting)) {
    return std::string("el mensaje está anidado demasiado hondo");
  }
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
