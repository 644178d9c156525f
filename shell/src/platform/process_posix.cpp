// Child processes on Linux: posix_spawn, a pipe for standard output, waitpid. The end of a whole
// tree, found through the marker every child carries, is in process_tree_posix.cpp.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "platform/process_tree_posix.h"

extern char** environ;

namespace platform {

namespace {

std::atomic<std::intptr_t> next_tree{1};

// On POSIX, Child::process_handle says whether the child is still ours to reap (1) or has been
// reaped (0): once reaped its pid may belong to someone else. Child::thread_handle holds the
// number of its tree marker.
constexpr std::intptr_t kNotReaped = 1;

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& settings) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  for (const auto& [name, value] : settings) {
    const std::string prefix = name + "=";
    bool replaced = false;
    for (std::string& entry : env) {
      if (entry.compare(0, prefix.size(), prefix) == 0) {
        entry = prefix + value;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(prefix + value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// posix_spawn (or posix_spawnp when search_path) with a clean signal mask and default SIGPIPE,
// so the child does not inherit what the shell's toolkit may have blocked or ignored.
pid_t start(const SpawnSpec& spec, std::vector<std::string> env, bool search_path, int stdout_fd) {
  std::vector<std::string> argv_strings;
  argv_strings.push_back(spec.program.string());
  for (const std::string& arg : spec.args) argv_strings.push_back(arg);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  // Descriptors that a linked library opened without close-on-exec (a socket, a lock file)
  // would otherwise live on in the hub server and everything it starts.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = search_path
                     ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                     : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category());
  return pid;
}

// Reaps the child once it has ended, waiting no longer than the deadline: a child stuck in an
// uninterruptible wait outlives even SIGKILL for a while, and must not hang the shell's exit. A
// child not reaped stays ours to reap later (release()).
void reap_until(Child& child, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(static_cast<pid_t>(child.pid), &status, WNOHANG);
    if (r == static_cast<pid_t>(child.pid) || (r < 0 && errno == ECHILD)) {
      child.process_handle = 0;
      return;
    }
    if (r < 0 && errno != EINTR) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

Spawned spawn(const SpawnSpec& spec) {
  const std::intptr_t tree = next_tree++;
  std::vector<std::string> env = child_environment(spec.env);
  env.push_back(tree_marker(tree));  // last, so nothing in spec.env can replace it

  int fds[2] = {-1, -1};
  if (spec.pipe_stdout && pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category());
  }
  pid_t pid = -1;
  try {
    pid = start(spec, std::move(env), false, fds[1]);
  } catch (...) {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
    throw;
  }
  // Only the child may hold the write end, or the reader never sees the end of the stream.
  if (fds[1] >= 0) ::close(fds[1]);

  Spawned spawned;
  spawned.child = Child{static_cast<std::uint32_t>(pid), kNotReaped, tree};
  if (fds[0] >= 0) spawned.stdout_pipe = ReadPipe{fds[0]};
  return spawned;
}

long read_pipe(ReadPipe pipe, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(pipe.fd), buf, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

void close_pipe(ReadPipe pipe) {
  if (pipe.fd >= 0) ::close(static_cast<int>(pipe.fd));
}

std::optional<bool> has_exited(Child& child) {
  if (child.process_handle != kNotReaped) return true;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(static_cast<pid_t>(child.pid), &status, WNOHANG);
    if (r == static_cast<pid_t>(child.pid)) {
      child.process_handle = 0;
      return true;
    }
    if (r == 0) return false;
    if (errno != EINTR) return std::nullopt;
  }
}

int wait_exit(Child& child) {
  if (child.process_handle != kNotReaped) return -1;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(static_cast<pid_t>(child.pid), &status, 0);
    if (r == static_cast<pid_t>(child.pid)) {
      child.process_handle = 0;
      return exit_code_of(status);
    }
    if (errno != EINTR) return -1;
  }
}

void kill_tree(Child& child) {
  const auto deadline = std::chrono::steady_clock::now() + kill_wait_bound();
  const bool ours = child.process_handle == kNotReaped;
  end_marked_processes(ours ? static_cast<pid_t>(child.pid) : 0, child.thread_handle, false,
                       deadline);
  // The child itself is ours until reaped, so its pid is safe to signal whatever the scan saw.
  if (ours) {
    kill_by_force(static_cast<pid_t>(child.pid));
    reap_until(child, deadline);
  }
}

void end_run_leftovers() {
  end_marked_processes(0, 0, true, std::chrono::steady_clock::now() + kill_wait_bound());
}

void release(Child& child) {
  if (child.process_handle != kNotReaped) return;
  int status = 0;
  if (waitpid(static_cast<pid_t>(child.pid), &status, WNOHANG) == static_cast<pid_t>(child.pid)) {
    child.process_handle = 0;
  }
}

int run_and_wait(const SpawnSpec& spec) {
  Child child{static_cast<std::uint32_t>(start(spec, child_environment(spec.env), true, -1)),
              kNotReaped, 0};
  return wait_exit(child);
}

}  // namespace platform
