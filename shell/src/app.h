#pragma once
// What the native half's plain functions need from the running application. The desktop layer
// fills it in; tests fill it with stand-ins that record what happens.

#include <filesystem>
#include <functional>
#include <string>

struct AppHandle {
  // Broadcasts an event to every listener of the page, with a JSON payload. May be called from
  // any thread; the desktop layer marshals it to the main loop. Must not throw.
  std::function<void(const std::string& event, const std::string& payload_json)> emit;
  // The folder of the shell's installed resources. Throws std::runtime_error (whose what() is
  // the framework's error) when it cannot be found.
  std::function<std::filesystem::path()> resource_dir;
  // Hands an exit request with the given code to the event loop. Never vetoed.
  std::function<void(int code)> request_exit;
};
