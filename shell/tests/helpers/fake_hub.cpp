// A scriptable stand-in for the hub server, started by the supervisor tests as the launcher.
// It follows the script in the environment variable FAKE_HUB_SCRIPT: steps separated by ";",
//   out:TEXT        write TEXT and a line feed to standard output
//   raw:TEXT        write TEXT without a line feed
//   flood:N         write N bytes "x" without a line feed
//   sleep:MS        sleep MS milliseconds
//   await:FILE      wait until FILE exists
//   exit:CODE       exit with CODE
//   env:FILE        write the environment to FILE, one NAME=value per line
//   pid:FILE        write this process's id to FILE
//   session-child:FILE  (POSIX) start a child in a session of its own that writes its id to FILE
//                   and sleeps forever, holding standard output open
//   double-fork:FILE    (POSIX) start a grandchild through an intermediate process that exits at
//                   once, so it is re-parented; it writes its id to FILE and sleeps forever
//   fds:FILE        (POSIX) write the numbers of this process's open descriptors to FILE, one a
//                   line
//   hang            sleep forever
// At the end of the script it exits with 0. Files are written under a temporary name and renamed,
// so a reader never sees them half written.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
extern "C" char** _environ;
#define environ _environ
#else
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

void write_file(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary);
    out << content;
  }
  std::rename(temporary.c_str(), path.c_str());
}

void write_pid(const std::string& path) {
  write_file(path, std::to_string(getpid()) + "\n");
}

[[noreturn]] void hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

#ifndef _WIN32
void session_child(const std::string& path) {
  if (fork() != 0) return;
  setsid();
  write_pid(path);
  hang();
}

void list_descriptors(const std::string& path) {
  std::string content;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) == dirfd(dir)) continue;
    content += name + "\n";
  }
  closedir(dir);
  write_file(path, content);
}

void double_fork(const std::string& path) {
  const pid_t middle = fork();
  if (middle != 0) {
    int status = 0;
    waitpid(middle, &status, 0);
    return;
  }
  if (fork() != 0) _exit(0);
  setsid();
  write_pid(path);
  hang();
}
#endif

}  // namespace

int main() {
  const char* script_env = std::getenv("FAKE_HUB_SCRIPT");
  std::string script = script_env != nullptr ? script_env : "";
  std::size_t at = 0;
  while (at <= script.size()) {
    std::size_t end = script.find(';', at);
    if (end == std::string::npos) end = script.size();
    const std::string step = script.substr(at, end - at);
    at = end + 1;
    const std::size_t colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "out") {
      std::fputs((arg + "\n").c_str(), stdout);
      std::fflush(stdout);
    } else if (verb == "raw") {
      std::fputs(arg.c_str(), stdout);
      std::fflush(stdout);
    } else if (verb == "flood") {
      const std::string block(65536, 'x');
      for (long left = std::atol(arg.c_str()); left > 0; left -= 65536) {
        std::fwrite(block.data(), 1, static_cast<std::size_t>(left < 65536 ? left : 65536), stdout);
      }
      std::fflush(stdout);
    } else if (verb == "await") {
      while (!std::ifstream(arg)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg.c_str())));
    } else if (verb == "exit") {
      std::fflush(stdout);
      std::exit(std::atoi(arg.c_str()));
    } else if (verb == "env") {
      std::string content;
      for (char** entry = environ; *entry != nullptr; ++entry)
        content += std::string(*entry) + "\n";
      write_file(arg, content);
    } else if (verb == "pid") {
      write_pid(arg);
#ifndef _WIN32
    } else if (verb == "session-child") {
      session_child(arg);
    } else if (verb == "double-fork") {
      double_fork(arg);
    } else if (verb == "fds") {
      list_descriptors(arg);
#endif
    } else if (verb == "hang") {
      hang();
    } else if (!verb.empty()) {
      std::fprintf(stderr, "fake_hub: unknown step '%s'\n", step.c_str());
      return 99;
    }
  }
  return 0;
}
