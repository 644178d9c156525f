#include "request_limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace {

// Kept for the hub's own files, its children's pipes, the database tools and libcurl.
constexpr std::size_t kReservedDescriptors = 256;

std::size_t share_of(std::size_t descriptor_limit, std::size_t most) {
  std::size_t spare =
      descriptor_limit > kReservedDescriptors * 2 ? descriptor_limit - kReservedDescriptors : 256;
  return std::clamp<std::size_t>(spare / 3, 16, most);
}

}  // namespace

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

ServerLimits control_server_limits(std::size_t descriptor_limit) {
  ServerLimits limits;
  limits.max_body_bytes = kControlBodyLimit;
  // Every caller is on this machine, so one peer: the cap per peer is the whole cap. Half again
  // the web port's share, so that local programs that hold connections open still leave room
  // for the dashboard until their deadlines close them.
  limits.max_connections = share_of(descriptor_limit, 4096) * 3 / 2;
  limits.max_connections_per_peer = limits.max_connections;
  // A backup, a restore and an update download may each hold a worker for minutes.
  limits.max_workers = 32;
  return limits;
}

ServerLimits web_server_limits(std::size_t descriptor_limit) {
  ServerLimits limits;
  // It only serves files: no request of the restaurant's devices has a body.
  limits.max_body_bytes = 0;
  limits.max_connections = share_of(descriptor_limit, 2048);
  // A browser opens six connections to a host; a register or a kitchen screen a few more.
  limits.max_connections_per_peer = std::min<std::size_t>(64, limits.max_connections);
  limits.max_workers = 8;
  return limits;
}
