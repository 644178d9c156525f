/*
 * Runs a program with posix_spawn, with standard input from /dev/null and standard output and
 * error going into two pipes. poll reads both pipes until each reaches end-of-file, then waitpid
 * reaps the child for its exit status. The child's environment is the current one with the extra
 * variables overriding any of the same name. Output is kept whole, while standard error is cut to
 * its last kKeptErrorBytes and also passed line by line to the callback.
 */
#include "backup/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace {

constexpr std::size_t kKeptErrorBytes = 4096;

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

// O_CLOEXEC keeps the pipe ends out of the child; dup2 clears the flag on the copies made as
// descriptors 1 and 2.
bool open_pipe(Pipe& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read_end = fds[0];
  p.write_end = fds[1];
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A map merges the two sets, so an extra variable replaces an inherited one of the same name and
// the result is sorted by name. Entries without '=' are dropped.
std::vector<std::string> environment_with(const EnvVars& extra) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : extra) merged[key] = value;
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [key, value] : merged) out.push_back(key + "=" + value);
  return out;
}

}  // namespace

ProgramResult run_program(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const EnvVars& extra_env,
                          const std::function<void(const std::string&)>& on_error_line) {
  ProgramResult result;
  Pipe out, err;
  if (!open_pipe(out)) return result;
  if (!open_pipe(err)) {
    close_fd(out.read_end);
    close_fd(out.write_end);
    return result;
  }

  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment_with(extra_env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so `program` must be a path to the file.
  int rc = posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write ends, or read would never see end-of-file once the child
  // exits.
  close_fd(out.write_end);
  close_fd(err.write_end);
  if (rc != 0) {
    close_fd(out.read_end);
    close_fd(err.read_end);
    result.errors = std::strerror(rc);
    return result;
  }
  result.started = true;

  std::string pending_line;
  char buf[65536];
  while (out.read_end >= 0 || err.read_end >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out.read_end >= 0) fds[n++] = {out.read_end, POLLIN, 0};
    if (err.read_end >= 0) fds[n++] = {err.read_end, POLLIN, 0};
    // Waits with no timeout; EINTR retries, and any other error stops the reading.
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // POLLHUP is included so that a closed pipe is read once more, returns 0, and is closed.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool is_out = fds[i].fd == out.read_end;
      if (got <= 0) {
        close_fd(is_out ? out.read_end : err.read_end);
        continue;
      }
      std::string_view chunk(buf, static_cast<std::size_t>(got));
      if (is_out) {
        result.output.append(chunk);
        continue;
      }
      result.errors.append(chunk);
      // Trimming only past twice the limit avoids erasing on every chunk: the text grows to 8192
      // bytes and is cut back to 4096, with a final trim after the loop.
      if (result.errors.size() > 2 * kKeptErrorBytes) {
        result.errors.erase(0, result.errors.size() - kKeptErrorBytes);
      }
      if (on_error_line) {
        pending_line.append(chunk);
        std::size_t nl;
        // A chunk may end in the middle of a line; the rest waits in pending_line until its
        // newline arrives.
        while ((nl = pending_line.find('\n')) != std::string::npos) {
          on_error_line(pending_line.substr(0, nl));
          pending_line.erase(0, nl + 1);
        }
      }
    }
  }
  // A last line without a newline is still delivered.
  if (on_error_line && !pending_line.empty()) on_error_line(pending_line);
  if (result.errors.size() > kKeptErrorBytes) {
    result.errors.erase(0, result.errors.size() - kKeptErrorBytes);
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status, so -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}
