#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace {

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

pid_t start_child(const ChildSpec& spec) {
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

  int out_fd = -1;
  if (!spec.output_file.empty()) {
    out_fd = ::open(spec.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (out_fd < 0) out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int in_pipe[2] = {-1, -1};
  if (spec.stdin_text && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(out_fd);
    throw std::system_error(err, std::generic_category(), "pipe");
  }
  // A program that opens /dev/stdin again (initdb's --pwfile) needs the pipe to be its own.
  if (spec.stdin_text && spec.run_as) {
    (void)::fchown(in_pipe[0], spec.run_as->uid, spec.run_as->gid);
  }
  // Reports a failed exec to the parent; closed by a successful exec.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(out_fd);
    throw std::system_error(err, std::generic_category(), "pipe");
  }
  int death_signal = spec.parent_death_signal != 0 ? spec.parent_death_signal : SIGTERM;
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(out_fd);
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    throw std::system_error(err, std::generic_category(), "fork");
  }
  if (pid == 0) {
    auto fail = [&](int err) {
      write_all(status_pipe[1], reinterpret_cast<const char*>(&err), sizeof err);
      _exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in_fd = spec.stdin_text ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
    if (in_fd < 0 || ::dup2(in_fd, 0) < 0) fail(errno);
    if (::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0) fail(errno);
    if (spec.run_as) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(spec.run_as->gid) != 0 ||
          ::setuid(spec.run_as->uid) != 0) {
        fail(errno);
      }
    }
    // Set after the change of account, which clears it.
    ::prctl(PR_SET_PDEATHSIG, death_signal);
    if (::getppid() != parent) _exit(1);
    ::execve(argv[0], argv.data(), envp.data());
    fail(errno);
  }
  ::close(out_fd);
  ::close(status_pipe[1]);
  if (spec.stdin_text) {
    ::close(in_pipe[0]);
    // A closed reader must not end the hub.
    ::signal(SIGPIPE, SIG_IGN);
    write_all(in_pipe[1], spec.stdin_text->data(), spec.stdin_text->size());
    ::close(in_pipe[1]);
  }
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    ::waitpid(pid, nullptr, 0);
    throw std::system_error(child_errno, std::generic_category(), spec.program.string());
  }
  return pid;
}

std::optional<int> child_exit_code(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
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

int run_child(const ChildSpec& spec, std::chrono::milliseconds limit) {
  pid_t pid = start_child(spec);
  if (auto code = wait_child(pid, limit)) return *code;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}
