#pragma once
// What each of the hub's servers allows one client, and the descriptors they may hold. The web
// port listens on every interface, so any device of the restaurant's network reaches it; the
// control port only serves this machine. Each server has its own caps, event loop and workers, and
// their caps together stay within the process's descriptors, so that nothing done to the web port
// takes the capacity the dashboard needs on the control port.

#include <cstddef>

#include "http_server.h"

// The control interface's calls carry small JSON objects at most.
inline constexpr std::size_t kControlBodyLimit = 64 * 1024;

// Raises the soft limit of open descriptors to the hard limit; answers the limit in force.
std::size_t raise_descriptor_limit();

// The limits of the control interface and of the web application's server, for a process that may
// hold `descriptor_limit` descriptors.
ServerLimits control_server_limits(std::size_t descriptor_limit);
ServerLimits web_server_limits(std::size_t descriptor_limit);
