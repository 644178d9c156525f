/*
 * Fills the buffer from the system-preferred generator through BCryptGenRandom, in pieces of at
 * most 1u << 20 bytes so each length fits the ULONG the call takes.
 */
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <algorithm>
#include <system_error>

#include "platform/random_bytes.h"

namespace platform {

void random_bytes(unsigned char* buf, std::size_t n) {
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 20));
    const NTSTATUS status = BCryptGenRandom(nullptr, buf, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // A negative NTSTATUS means failure; its code is not kept, so every failure surfaces as
    // io_error.
    if (status < 0) {
      throw std::system_error(std::make_error_code(std::errc::io_error), "BCryptGenRandom failed");
    }
    buf += chunk;
    n -= chunk;
  }
}

}  // namespace platform
