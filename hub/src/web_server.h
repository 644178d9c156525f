#pragma once
// The hub's web server: the restaurant's web application under /app/, on the server port of
// every network interface, so that the registers, the waiters' devices and the kitchen reach it.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "services.h"

// `webapp_dir` holds the web application's files; when it is missing, /app/ answers a Spanish
// page saying that the application is not installed.
ServiceOps web_server_ops(std::uint16_t port, std::filesystem::path webapp_dir);
