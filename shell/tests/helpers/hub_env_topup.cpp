// A shell's hub.env step as a process of its own, for the tests of shells starting together: waits
// until the file named by its first argument exists, then runs ensure_hub_env with the
// application folder of its second argument (the data folder follows ProgramData). Exits with 0,
// or with 1 after writing the failure to standard error.

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>

#include "hub_env.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  while (!std::filesystem::exists(argv[1])) std::this_thread::yield();
  try {
    ensure_hub_env(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
