#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

constexpr std::size_t kKeptErrorBytes = 4096;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// In the forked child: every descriptor past the standard three closes when the program starts.
// The hub sets close-on-exec on what it opens, but another thread may have a request's socket or
// a file of its own just made and not yet marked; none of it is the program's business.
void close_the_rest_on_exec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each descriptor in turn.
  rlimit limit{};
  int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                 ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                 : 1 << 16;
  for (int fd = 3; fd < last; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

std::string system_error_text(int err, const std::string& what) {
  return what + ": " + std::strerror(err);
}

// Copies a child's output from the pipe `fd` into its log until the pipe's writers have all
// gone, then closes `fd`. Text goes in whole lines, so a rotation never splits one between two
// files; only a line longer than the buffer is written in pieces. No byte is lost.
void copy_to_rotated_log(int fd, std::filesystem::path file, LogLimits limits) {
  std::string pending;
  char buf[65536];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buf, static_cast<std::size_t>(got));
    std::size_t end = pending.rfind('\n');
    if (end == std::string::npos && pending.size() < sizeof buf) continue;
    std::size_t take = end == std::string::npos ? pending.size() : end + 1;
    append_to_rotated_log(file, std::string_view(pending).substr(0, take), limits);
    pending.erase(0, take);
  }
  if (!pending.empty()) append_to_rotated_log(file, pending, limits);
  ::close(fd);
}

// Where the child's standard output and error go.
struct Outputs {
  int out = -1;  // the child's end
  int err = -1;
  int read_out = -1;  // the hub's ends, when capturing
  int read_err = -1;
  void close_all() {
    close_fd(out);
    close_fd(err);
    close_fd(read_out);
    close_fd(read_err);
  }
};

bool prepare_outputs(const ChildSpec& spec, bool capture, Outputs& o, std::string& error) {
  if (capture) {
    int a[2], b[2];
    if (::pipe2(a, O_CLOEXEC) != 0) {
      error = system_error_text(errno, "pipe");
      return false;
    }
    if (::pipe2(b, O_CLOEXEC) != 0) {
      error = system_error_text(errno, "pipe");
      ::close(a[0]);
      ::close(a[1]);
      return false;
    }
    o.read_out = a[0];
    o.out = a[1];
    o.read_err = b[0];
    o.err = b[1];
    return true;
  }
  if (!spec.output_file.empty() && spec.output_rotation) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      error = system_error_text(errno, "pipe");
      return false;
    }
    o.out = p[1];
    // The reader ends when every holder of the pipe's other end has gone: the child and whatever
    // it started. A failed start closes that end at once, and the reader ends too.
    std::thread(copy_to_rotated_log, p[0], spec.output_file, *spec.output_rotation).detach();
  } else if (!spec.output_file.empty()) {
    o.out = ::open(spec.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (o.out < 0) o.out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (o.out < 0) {
    error = system_error_text(errno, "/dev/null");
    return false;
  }
  o.err = ::dup(o.out);
  if (o.err < 0) {
    error = system_error_text(errno, "dup");
    close_fd(o.out);
    return false;
  }
  ::fcntl(o.err, F_SETFD, FD_CLOEXEC);
  return true;
}

// Forks and execs the child with `outputs`; the child's ends of the outputs are closed here.
// Answers the pid, or -1 with `error` set.
pid_t launch(const ChildSpec& spec, Outputs& outputs, std::string& error) {
  // Everything the child needs is prepared before fork: after it, only system calls.
  std::vector<std::string> argv_text = {spec.program.string()};
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = spec.env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_pipe[2] = {-1, -1};
  if (spec.stdin_text && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    error = system_error_text(errno, "pipe");
    return -1;
  }
  // A program that opens /dev/stdin again (initdb's --pwfile) needs the pipe to be its own.
  if (spec.stdin_text && spec.run_as) {
    (void)::fchown(in_pipe[0], spec.run_as->uid, spec.run_as->gid);
  }
  // Reports a failed exec to the parent; closed by a successful exec.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    error = system_error_text(errno, "pipe");
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    return -1;
  }
  int death_signal = spec.parent_death_signal != 0 ? spec.parent_death_signal : SIGTERM;
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    error = system_error_text(errno, "fork");
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return -1;
  }
  if (pid == 0) {
    auto fail = [&](int err) {
      write_all(status_pipe[1], reinterpret_cast<const char*>(&err), sizeof err);
      _exit(127);
    };
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int in_fd = spec.stdin_text ? in_pipe[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_fd < 0 || ::dup2(in_fd, 0) < 0) fail(errno);
    if (::dup2(outputs.out, 1) < 0 || ::dup2(outputs.err, 2) < 0) fail(errno);
    if (spec.run_as) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(spec.run_as->gid) != 0 ||
          ::setuid(spec.run_as->uid) != 0) {
        fail(errno);
      }
    }
    // Set after the change of account, which clears it.
    ::prctl(PR_SET_PDEATHSIG, death_signal);
    if (::getppid() != parent) _exit(1);
    close_the_rest_on_exec();
    ::execve(argv[0], argv.data(), envp.data());
    fail(errno);
  }
  // Also here, so that the group exists before anyone signals it.
  ::setpgid(pid, pid);
  close_fd(outputs.out);
  close_fd(outputs.err);
  ::close(status_pipe[1]);
  if (spec.stdin_text) {
    close_fd(in_pipe[0]);
    write_all(in_pipe[1], spec.stdin_text->data(), spec.stdin_text->size());
    close_fd(in_pipe[1]);
  }
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    ::waitpid(pid, nullptr, 0);
    error = system_error_text(child_errno, spec.program.string());
    return -1;
  }
  return pid;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

std::vector<std::string> base_child_env() {
  std::vector<std::string> env = {"LC_ALL=C", "LANG=C"};
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
  return env;
}

std::optional<RunAs> lookup_account(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return RunAs{found->pw_uid, found->pw_gid};
}

StartedChild start_child(const ChildSpec& spec) {
  // A closed reader of a child's standard input must not end the hub.
  ::signal(SIGPIPE, SIG_IGN);
  StartedChild started;
  Outputs outputs;
  if (!prepare_outputs(spec, false, outputs, started.error)) return started;
  started.pid = launch(spec, outputs, started.error);
  outputs.close_all();
  return started;
}

std::optional<int> child_exit_code(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) return -1;  // not our child any more: counts as ended
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto code = child_exit_code(pid)) return code;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void kill_child_group(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

ProgramResult run_child(const ChildSpec& spec, const RunOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  ProgramResult result;
  Outputs outputs;
  if (!prepare_outputs(spec, options.capture, outputs, result.errors)) return result;
  pid_t pid = launch(spec, outputs, result.errors);
  if (pid < 0) {
    outputs.close_all();
    return result;
  }
  result.started = true;
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1000)));
  };

  std::string pending_line;
  bool refused = false;  // the receiver of the output wanted no more
  char buf[65536];
  while (!refused && (outputs.read_out >= 0 || outputs.read_err >= 0) &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2];
    nfds_t n = 0;
    if (outputs.read_out >= 0) fds[n++] = {outputs.read_out, POLLIN, 0};
    if (outputs.read_err >= 0) fds[n++] = {outputs.read_err, POLLIN, 0};
    if (::poll(fds, n, left_ms()) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool is_out = fds[i].fd == outputs.read_out;
      if (got <= 0) {
        close_fd(is_out ? outputs.read_out : outputs.read_err);
        continue;
      }
      std::string_view chunk(buf, static_cast<std::size_t>(got));
      if (is_out && options.on_output) {
        if (!options.on_output(chunk)) {
          refused = true;
          break;
        }
        continue;
      }
      if (is_out) {
        result.output.append(chunk);
        continue;
      }
      result.errors.append(chunk);
      if (result.errors.size() > 2 * kKeptErrorBytes) {
        result.errors.erase(0, result.errors.size() - kKeptErrorBytes);
      }
      if (options.on_error_line) {
        pending_line.append(chunk);
        std::size_t nl;
        while ((nl = pending_line.find('\n')) != std::string::npos) {
          options.on_error_line(pending_line.substr(0, nl));
          pending_line.erase(0, nl + 1);
        }
      }
    }
  }
  outputs.close_all();
  if (refused) {
    kill_child_group(pid);
    result.exit_code = -1;
    result.errors += "\nended: its output could not be stored";
    return result;
  }
  if (options.on_error_line && !pending_line.empty()) options.on_error_line(pending_line);
  if (result.errors.size() > kKeptErrorBytes) {
    result.errors.erase(0, result.errors.size() - kKeptErrorBytes);
  }

  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      result.exit_code = exit_code_of(status);
      return result;
    }
    if (r < 0 && errno != EINTR) return result;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, left_ms() + 1)));
  }
  kill_child_group(pid);
  result.timed_out = true;
  result.exit_code = -1;
  result.errors +=
      "\nended after its time limit of " + std::to_string(options.time_limit.count() / 1000) + " s";
  return result;
}
