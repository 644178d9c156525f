#pragma once
// Limits that keep one caller of a hub server from starving the others: a cap on request bodies,
// read and write timeouts, and one worker per connection, so that a slow or large request never
// holds up the dashboard's status poll behind it.

#include <httplib.h>

#include <cstddef>

// The control interface's calls carry small JSON objects at most.
inline constexpr std::size_t kControlBodyLimit = 64 * 1024;

// Connections served at once; further ones wait their turn.
inline constexpr std::size_t kMaxConcurrentConnections = 64;

// Applies the body cap, the timeouts and the per-connection workers to `server`. A body cap of 0
// refuses every request body (413).
void apply_request_limits(httplib::Server& server, std::size_t max_body_bytes);
