// The hub.env reader and the credential top-up, fed with any file content.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hub_env.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto settings = parse_hub_env(text);
  if (!is_valid_utf8(text)) return 0;

  const auto secret = [](std::size_t bytes) { return std::string(2 * bytes, 'f'); };
  const std::string tail = hub_env_top_up(text, secret);
  const std::string topped = text + tail;
  // The old text is kept and the file is complete afterwards: a second start adds nothing, and
  // both credentials are there for the hub server to read.
  if (!hub_env_top_up(topped, secret).empty()) std::abort();
  const auto after = parse_hub_env(topped);
  if (after.count("VELMO_HUB_POSTGRES_PASSWORD") == 0) std::abort();
  if (after.count("VELMO_HUB_MINIO_SECRET_KEY") == 0) std::abort();
  // Nothing the file said before changes meaning, unless the top-up added that very key.
  for (const auto& [key, value] : settings) {
    const auto it = after.find(key);
    if (it == after.end()) std::abort();
    if (it->second != value && tail.find("\n" + key + "=") == std::string::npos) std::abort();
  }
  return 0;
}
