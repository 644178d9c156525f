// The opener's rule for what the default browser may be asked to open.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  if (!is_openable_url(url)) return 0;
  // Whatever passes names one of the four schemes and something after it.
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    if (url.starts_with(scheme) && url.size() >= scheme.size() + 2) return 0;
  }
  std::abort();
}
