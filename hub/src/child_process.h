#pragma once
// Child processes of the hub: PostgreSQL and its tools, MinIO. Children get a small environment
// of their own, never the hub's (which holds the control token), and end when the hub ends.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
  std::filesystem::path output_file;      // standard output and error appended here; else dropped
  int parent_death_signal = 0;            // sent to the child when the hub ends; 0 for SIGTERM
};

// Starts the child. Throws std::system_error when it cannot be started (missing program, ...).
pid_t start_child(const ChildSpec& spec);

// The child's exit code when it has ended (reaping it), nothing while it runs. A child ended by a
// signal answers 128 + the signal.
std::optional<int> child_exit_code(pid_t pid);

// Waits up to `limit` for the child's end; nothing when it still runs afterwards.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit);

// Starts the child and waits for its end (up to `limit`, then kills it and answers -1).
int run_child(const ChildSpec& spec, std::chrono::milliseconds limit);

// The small environment every child starts from.
std::vector<std::string> base_child_env();

// The account of that name, when it exists.
std::optional<RunAs> lookup_account(const std::string& name);
