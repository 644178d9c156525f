#pragma once
// The one way the hub starts programs: PostgreSQL, MinIO and their tools. Every child gets
// - an explicit environment, never the hub's (which holds the control token);
// - its own process group, so that it can be ended with everything it started;
// - a parent-death signal, so that it never outlives the hub;
// - optionally another account, text on its standard input, and its output captured or appended
//   to a file.
// A program that runs to its end has a time limit; past it its whole group is killed. Nothing
// here throws: a program that cannot be started is an error the caller reports.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_rotation.h"

struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::string> env;           // KEY=value, the child's whole environment
  std::optional<RunAs> run_as;            // drop to this account before running the program
  std::optional<std::string> stdin_text;  // written to the child's standard input, then closed
  // Where standard output and error go when run_child does not capture them: appended to this
  // file, or dropped when it is empty.
  std::filesystem::path output_file;
  // For a service that runs for months: its output reaches output_file through a pipe the hub
  // reads, and the file is rotated at these limits while the service runs, with nothing lost at
  // the switch. Without it the child appends to the file itself.
  std::optional<LogLimits> output_rotation;
  int parent_death_signal = 0;  // sent to the child when the hub ends; 0 for SIGTERM
};

struct StartedChild {
  pid_t pid = -1;     // -1 when the program could not be started
  std::string error;  // why not, in English, for the log
};

// Starts a child that keeps running (a service).
StartedChild start_child(const ChildSpec& spec);

// The child's exit code when it has ended (reaping it), nothing while it runs. A child ended by a
// signal answers 128 + the signal.
std::optional<int> child_exit_code(pid_t pid);

// Waits up to `limit` for the child's end; nothing when it still runs afterwards.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit);

// Kills the child's whole process group and reaps the child.
void kill_child_group(pid_t pid);

struct ProgramResult {
  bool started = false;    // false when the program could not be run at all
  bool timed_out = false;  // ended by the hub at its time limit
  int exit_code = -1;      // the exit status; -1 when it ended by a signal or was not started
  std::string output;      // standard output, whole, when captured
  std::string errors;      // the end of standard error when captured; why it did not start
};

struct RunOptions {
  std::chrono::milliseconds time_limit{std::chrono::minutes(5)};
  bool capture = false;  // standard output and error into the result instead of output_file
  // When capturing: each line of standard error as it arrives (without its newline).
  std::function<void(const std::string&)> on_error_line;
  // When capturing: standard output handed on as it arrives instead of kept in the result, for
  // output too large to hold (a database dump). Answering false ends the program's whole group;
  // the run then fails.
  std::function<bool(std::string_view)> on_output;
};

inline RunOptions within(std::chrono::milliseconds limit) {
  RunOptions options;
  options.time_limit = limit;
  return options;
}

// Starts the child and waits for its end, up to the time limit.
ProgramResult run_child(const ChildSpec& spec, const RunOptions& options);

// The small environment every child starts from: the locale, PATH and TZ.
std::vector<std::string> base_child_env();

// The account of that name, when it exists.
std::optional<RunAs> lookup_account(const std::string& name);
