// The end of a whole process tree on Linux: every process that carries the tree's marker in its
// environment, and everything descended from those, stopped first so that none can start new
// ones while the tree is collected, then killed.

#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/process_tree_posix.h"
#include "platform/random_bytes.h"
#include "test_seams.h"

namespace platform {

namespace {

constexpr const char* kTreeVariable = "VELMO_PROCESS_TREE";

struct ProcessInfo {
  pid_t ppid = 0;
  char state = '?';
  unsigned long long start_time = 0;
};

std::mutex faults_lock;
ProcReadFault read_fault;
KillFault kill_fault;
std::atomic<long long> wait_bound_ms{10000};

// What every marker of this run begins with: the shell's pid and a number of this run, so that
// the leftovers of an earlier shell that had the same pid are never taken for this run's.
const std::string& run_prefix() {
  static const std::string prefix = [] {
    unsigned char bytes[8] = {};
    std::string run;
    try {
      random_bytes(bytes, sizeof bytes);
      char hex[3];
      for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        run += hex;
      }
    } catch (...) {
      run = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return std::string(kTreeVariable) + "=" + std::to_string(getpid()) + "." + run + ".";
  }();
  return prefix;
}

// The whole of a /proc file, or nothing when it cannot be read. A process can end and be reaped
// between the open and the read, and the read then fails: that is an answer ("gone"), never an
// exception, since the callers are in the middle of stopping and killing a tree.
std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
  {
    std::lock_guard<std::mutex> guard(faults_lock);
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

// A marker to look for: one child's exactly, or any of this run's.
struct Marker {
  std::string text;
  bool prefix_only;
  bool matches(std::string_view entry) const {
    return prefix_only ? entry.substr(0, text.size()) == text : entry == text;
  }
};

bool environ_holds(pid_t pid, const Marker& marker) {
  const std::optional<std::string> block = read_proc_file(pid, "environ");
  if (!block) return false;
  const std::string_view all(*block);
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    if (marker.matches(all.substr(at, end == std::string_view::npos ? end : end - at))) {
      return true;
    }
    if (end == std::string_view::npos) break;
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

// The tree's members now: the root (when given), everything holding the marker, and every
// process whose parent links lead to one of those.
std::map<pid_t, unsigned long long> tree_members(pid_t root, const Marker& marker) {
  const std::map<pid_t, ProcessInfo> processes = all_processes();
  const pid_t self = getpid();
  std::map<pid_t, unsigned long long> members;
  if (root > 0) {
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
void stop_tree(pid_t root, const Marker& marker, std::map<pid_t, unsigned long long>& stopped) {
  // Each round can only find processes started before their parent was stopped, so this ends
  // quickly; the bound guards against a member that refuses SIGSTOP and keeps forking, and
  // against a scan that keeps failing.
  for (int round = 0; round < 50; ++round) {
    bool found_new = false;
    try {
      for (const auto& [pid, start_time] : tree_members(root, marker)) {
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

std::string tree_marker(std::intptr_t tree) {
  return run_prefix() + std::to_string(tree);
}

void kill_by_force(pid_t pid) {
  {
    std::lock_guard<std::mutex> guard(faults_lock);
    if (kill_fault && kill_fault(static_cast<std::uint32_t>(pid))) return;
  }
  ::kill(pid, SIGKILL);
}

std::chrono::milliseconds kill_wait_bound() {
  return std::chrono::milliseconds(wait_bound_ms.load());
}

void end_marked_processes(pid_t root, std::intptr_t tree, bool whole_run,
                          std::chrono::steady_clock::time_point deadline) {
  // Never throws: a failure between the stop and the kill signals would leave the hub server,
  // PostgreSQL and MinIO stopped for ever, holding their ports.
  std::map<pid_t, unsigned long long> stopped;
  try {
    const Marker marker{whole_run ? run_prefix() : tree_marker(tree), whole_run};
    stop_tree(root, marker, stopped);
  } catch (...) {
    // Only the marker's text can fail here; what was stopped is killed below all the same.
  }
  for (const auto& [pid, start_time] : stopped) kill_by_force(pid);

  // The others are re-parented and reaped elsewhere; wait until they have died. A process stuck
  // in an uninterruptible wait could take forever, so give up at the deadline rather than hang
  // the shell's exit.
  for (const auto& [pid, start_time] : stopped) {
    if (pid == root) continue;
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
  std::lock_guard<std::mutex> guard(faults_lock);
  read_fault = std::move(fault);
}

void set_kill_fault(KillFault fault) {
  std::lock_guard<std::mutex> guard(faults_lock);
  kill_fault = std::move(fault);
}

void set_kill_wait_bound(std::chrono::milliseconds bound) {
  wait_bound_ms = bound.count();
}

}  // namespace platform
