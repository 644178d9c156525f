// Child processes on Linux: posix_spawn, a pipe for standard output, waitpid, and an end of the
// whole tree built from /proc.
//
// Every child gets an environment variable with a marker of its own. Descendants inherit it, so
// they can be found at kill time even after they have started their own session or been
// re-parented to init by a double fork, when the parent links no longer lead to them.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "platform/process_posix.h"

extern char** environ;

namespace platform {

namespace {

constexpr const char* kTreeVariable = "VELMO_PROCESS_TREE";
std::atomic<std::intptr_t> next_tree{1};

// On POSIX, Child::process_handle says whether the child is still ours to reap (1) or has been
// reaped (0): once reaped its pid may belong to someone else. Child::thread_handle holds the
// number of its tree marker.
constexpr std::intptr_t kNotReaped = 1;

std::string tree_marker(std::intptr_t number) {
  return std::string(kTreeVariable) + "=" + std::to_string(getpid()) + "." + std::to_string(number);
}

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

struct ProcessInfo {
  pid_t ppid = 0;
  char state = '?';
  unsigned long long start_time = 0;
};

std::mutex read_fault_lock;
ProcReadFault read_fault;

// The whole of a /proc file, or nothing when it cannot be read. A process can end and be reaped
// between the open and the read, and the read then fails: that is an answer ("gone"), never an
// exception, since the callers are in the middle of stopping and killing a tree.
std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
  {
    std::lock_guard<std::mutex> guard(read_fault_lock);
    if (read_fault && read_fault(static_cast<std::uint32_t>(pid), name)) return std::nullopt;
  }
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    ::close(fd);
    if (got < 0) return std::nullopt;
    return text;
  }
}

// Parses /proc/PID/stat: "pid (comm) state ppid ... starttime(22nd field) ...". comm may hold
// spaces and parentheses, so fields are counted after the last ")".
std::optional<ProcessInfo> process_info(pid_t pid) {
  const std::optional<std::string> text = read_proc_file(pid, "stat");
  if (!text) return std::nullopt;
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessInfo info;
  int ppid = 0;
  unsigned long long start = 0;
  // After ")": state(3) ppid(4) pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime(22).
  if (std::sscanf(text->c_str() + close + 1,
                  " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &info.state, &ppid, &start) != 3) {
    return std::nullopt;
  }
  info.ppid = ppid;
  info.start_time = start;
  return info;
}

bool environ_holds(pid_t pid, const std::string& entry) {
  const std::optional<std::string> block = read_proc_file(pid, "environ");
  if (!block) return false;
  for (std::size_t at = 0; at < block->size();) {
    const std::size_t end = block->find('\0', at);
    const std::size_t length = (end == std::string::npos ? block->size() : end) - at;
    if (block->compare(at, length, entry) == 0) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

std::map<pid_t, ProcessInfo> all_processes() {
  std::map<pid_t, ProcessInfo> found;
  std::error_code ec;
  // Stepping with an error code: a directory that changes under the scan must not throw.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [last, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || last != name.data() + name.size() || pid <= 0) continue;
    if (auto info = process_info(pid)) found.emplace(pid, *info);
  }
  return found;
}

// The tree's members now: the child (while unreaped), everything holding its marker, and every
// process whose parent links lead to one of those.
std::map<pid_t, unsigned long long> tree_members(const Child& child, const std::string& marker) {
  const std::map<pid_t, ProcessInfo> processes = all_processes();
  const pid_t self = getpid();
  std::map<pid_t, unsigned long long> members;
  const pid_t root = static_cast<pid_t>(child.pid);
  if (child.process_handle == kNotReaped) {
    if (auto it = processes.find(root); it != processes.end()) {
      members.emplace(root, it->second.start_time);
    }
  }
  for (const auto& [pid, info] : processes) {
    if (pid != self && info.state != 'Z' && environ_holds(pid, marker)) {
      members.emplace(pid, info.start_time);
    }
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : processes) {
      if (pid != self && members.count(info.ppid) != 0 && members.count(pid) == 0) {
        members.emplace(pid, info.start_time);
        grew = true;
      }
    }
  }
  return members;
}

// Gone: no such process any more (or its entry cannot be read), a zombie (dead, waiting for a
// parent that is not us), or the pid reused by a process that started later.
bool gone(pid_t pid, unsigned long long start_time) {
  const auto info = process_info(pid);
  return !info || info->state == 'Z' || info->state == 'X' || info->start_time != start_time;
}

// Stops every member of the tree, round after round, until a round finds nobody new; answers
// what it stopped. A round that fails half way (a scan that throws) is simply repeated: what it
// had stopped is recorded before the signal is sent, so nothing stopped is ever forgotten.
void stop_tree(const Child& child, const std::string& marker,
               std::map<pid_t, unsigned long long>& stopped) {
  // Each round can only find processes started before their parent was stopped, so this ends
  // quickly; the bound guards against a member that refuses SIGSTOP and keeps forking, and
  // against a scan that keeps failing.
  for (int round = 0; round < 50; ++round) {
    bool found_new = false;
    try {
      for (const auto& [pid, start_time] : tree_members(child, marker)) {
        auto it = stopped.find(pid);
        if (it != stopped.end() && it->second == start_time) continue;
        stopped.insert_or_assign(pid, start_time);
        ::kill(pid, SIGSTOP);
        found_new = true;
      }
    } catch (...) {
      found_new = true;
    }
    if (!found_new) return;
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
  // Never throws: a failure between the stop and the kill signals would leave the hub server,
  // PostgreSQL and MinIO stopped for ever, holding their ports.
  std::map<pid_t, unsigned long long> stopped;
  try {
    stop_tree(child, tree_marker(child.thread_handle), stopped);
  } catch (...) {
    // Only the marker's text can fail here; what was stopped is killed below all the same.
  }
  for (const auto& [pid, start_time] : stopped) ::kill(pid, SIGKILL);
  // The child itself is ours until reaped, so its pid is safe to signal whatever the scan saw.
  if (child.process_handle == kNotReaped) {
    ::kill(static_cast<pid_t>(child.pid), SIGKILL);
    wait_exit(child);
  }

  // The others are re-parented and reaped elsewhere; wait until they have died. A process stuck
  // in an uninterruptible wait could take forever, so give up after a while rather than hang the
  // shell's exit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const auto& [pid, start_time] : stopped) {
    try {
      while (!gone(pid, start_time) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } catch (...) {
      // Out of memory for one reading: the kill has been sent, waiting is only a courtesy.
    }
  }
}

void set_proc_read_fault(ProcReadFault fault) {
  std::lock_guard<std::mutex> guard(read_fault_lock);
  read_fault = std::move(fault);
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
