#pragma once
// Child processes. One implementation per platform (process_posix.cpp, process_win32.cpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// A started child. Copyable value holding native handles; release() frees them without ending
// the process. On Windows the handles are the process and main-thread HANDLEs. On POSIX the pid
// identifies the child, process_handle says whether it is still unreaped (1) or reaped (0), and
// thread_handle numbers the marker that its descendants inherit (see kill_tree). Functions that
// take a Child& update it, so keep one copy per child.
struct Child {
  std::uint32_t pid = 0;
  std::intptr_t process_handle = 0;
  std::intptr_t thread_handle = 0;
};

// The read end of the child's standard output pipe.
struct ReadPipe {
  std::intptr_t fd = -1;  // a file descriptor on POSIX, a HANDLE on Windows
};

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Settings added to the shell's own environment, applied in order; a later one of the same
  // name wins.
  std::vector<std::pair<std::string, std::string>> env;
  bool pipe_stdout = false;
  bool no_window = false;  // CREATE_NO_WINDOW on Windows; nothing elsewhere
};

struct Spawned {
  Child child;
  std::optional<ReadPipe> stdout_pipe;
};

// Starts a child. Throws std::system_error when it cannot be created.
Spawned spawn(const SpawnSpec& spec);

// Reads up to n bytes; 0 at the end of the stream, -1 on an error.
long read_pipe(ReadPipe pipe, char* buf, std::size_t n);
void close_pipe(ReadPipe pipe);

// Whether the child has ended, without waiting. Nothing when the question fails.
std::optional<bool> has_exited(Child& child);

// Waits for the child and answers its exit code (used by run_installer and tests).
int wait_exit(Child& child);

// Ends the child and every descendant by force and returns once they are gone, or after a
// bounded wait for those that do not go. On Windows this runs `taskkill /F /T /PID {pid}`.
void kill_tree(Child& child);

// Ends whatever the children of this shell run left running after they ended by themselves: a
// hub server that crashed leaves its PostgreSQL behind, holding the ports and the data folder's
// lock. On Windows a child's job ends its descendants once the child's handles are released, so
// nothing is left there.
void end_run_leftovers();

// Frees the native handles (and reaps an ended POSIX child) without ending the process.
void release(Child& child);

// Runs a program by name (looked up on PATH), waits for it and answers its exit code. Throws
// std::system_error when it cannot be started.
int run_and_wait(const SpawnSpec& spec);

}  // namespace platform
