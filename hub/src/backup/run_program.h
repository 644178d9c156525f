#pragma once
// Runs one of the database tools as a child process, from an argument vector (never through a
// shell), with a few variables added to the environment. Secrets such as the database password
// travel in that environment only, so they never show in a process listing or in a log.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ProgramResult {
  bool started = false;  // false when the program could not be run at all
  int exit_code = -1;    // the exit status; -1 when it ended by a signal
  std::string output;    // standard output, whole
  std::string errors;    // the end of standard error, for the hub's log
};

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Each line of standard error is handed to on_error_line as it arrives (without its newline).
ProgramResult run_program(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const EnvVars& extra_env,
                          const std::function<void(const std::string&)>& on_error_line = {});
