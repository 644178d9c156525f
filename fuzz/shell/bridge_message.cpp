// The bridge's message parser, fed with any text a page (or a frame inside it) could send.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string secret(64, 'a');
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_bridge_message(text, secret);
  if (const auto* request = std::get_if<BridgeRequest>(&parsed)) {
    // Only a message carrying this run's secret is ever served.
    if (text.find(secret) == std::string_view::npos && text.find("\\u") == std::string_view::npos) {
      std::abort();
    }
    (void)request->args.dump();
  }
  return 0;
}
