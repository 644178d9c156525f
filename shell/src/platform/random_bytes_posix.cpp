/*
 * Fills the buffer from getrandom, repeating the call because it may return fewer bytes than asked
 * or be interrupted by a signal.
 */
#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "platform/random_bytes.h"

namespace platform {

void random_bytes(unsigned char* buf, std::size_t n) {
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = getrandom(buf + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace platform
