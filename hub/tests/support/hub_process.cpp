/*
 * Runs the hub executable as a child process inside a throwaway folder tree and talks to it over
 * loopback HTTP for the tests. HubEnv makes a temporary root with data, logs, backups and tmp
 * folders, random secrets and three free ports, and deletes the root when it is destroyed.
 * hub_environment turns a HubEnv into the child's entire environment. HubProcess forks and execs
 * the hub and reads its stdout until a PORT= line names the control port; on destruction it sends
 * SIGTERM and falls back to SIGKILL. run_expecting_refusal instead drains both output streams of a
 * hub that is expected to exit by itself.
 */
#include "support/hub_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hubtest {

using namespace std::chrono_literals;

namespace {

// Writes two lowercase hex digits per byte, taken from the low 8 bits of one random_device draw.
// So 32 bytes give a 64-character string.
std::string random_hex(size_t bytes) {
  std::random_device rd;
  std::string out;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xff;
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 15]);
  }
  return out;
}

// These strings become the child's whole environment through execve, so nothing else from the test
// runner reaches the hub. extra_env entries are appended after the fixed ones.
std::vector<std::string> hub_environment(const HubEnv& env) {
  std::vector<std::string> out = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "VELMO_HUB_DATA_DIR=" + (env.data_home / "data" / "postgres").string(),
      "VELMO_HUB_MINIO_DATA_DIR=" + (env.data_home / "data" / "minio").string(),
      "VELMO_HUB_POSTGRES_BIN_DIR=" + env.pg_bin_dir.string(),
      "VELMO_HUB_MINIO_BIN_DIR=" + env.minio_bin_dir.string(),
      "VELMO_HUB_POSTGRES_PORT=" + std::to_string(env.pg_port),
      "VELMO_HUB_MINIO_PORT=" + std::to_string(env.minio_port),
      "VELMO_HUB_SERVER_PORT=" + std::to_string(env.server_port),
      "VELMO_HUB_POSTGRES_PASSWORD=" + env.pg_password,
      "VELMO_HUB_MINIO_SECRET_KEY=" + env.minio_key,
      "VELMO_HUB_UPDATE_FEED=" + env.feed_url,
      "TMPDIR=" + env.temp_dir.string(),
      "SPRING_PROFILES_ACTIVE=hub",
  };
  for (const auto& [k, v] : env.extra_env) out.push_back(k + "=" + v);
  // Tests that clear with_token start a hub that never sees a control token.
  if (env.with_token) out.push_back("VELMO_HUB_CONTROL_TOKEN=" + env.token);
  return out;
}

// err_fd stays -1 when stderr was not piped.
struct Started {
  pid_t pid;
  int out_fd;
  int err_fd;
};

Started start_hub(const HubEnv& env, bool pipe_stderr) {
  std::vector<std::string> env_text = hub_environment(env);
  std::vector<char*> envp;
  // The pointers refer into env_text, which has to outlive the execve call below.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = env.executable.string();
  char* argv[] = {program.data(), nullptr};
  int out[2];
  int err[2] = {-1, -1};
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  if (pipe_stderr && ::pipe(err) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The limit is set in the child before exec, so it binds the hub and anything it starts, but
    // never the test.
    if (env.file_size_limit > 0) {
      rlimit limit{env.file_size_limit, env.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::dup2(out[1], 1);
    // Without pipe_stderr the child keeps the test's stderr.
    if (pipe_stderr) ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    if (pipe_stderr) {
      ::close(err[0]);
      ::close(err[1]);
    }
    ::execve(argv[0], argv, envp.data());
    // Reached only if execve failed. _exit leaves the child without running the parent's exit
    // handlers.
    _exit(127);
  }
  ::close(out[1]);
  // The parent closes its write ends, so a read reaches EOF once the hub and its children close
  // theirs.
  if (pipe_stderr) ::close(err[1]);
  return {pid, out[0], err[0]};
}

// Blocks until EOF or a read error, that is, until every writer of the pipe has closed it.
std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Polls every 20 ms without blocking. A signal death maps to 128 plus the signal number, so
// SIGKILL gives 137. A waitpid error gives -1, and a timeout gives nullopt with the child still
// unreaped.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

}  // namespace

// Binding port 0 makes the kernel pick a port, which getsockname then reads. The socket is closed
// before the port is returned.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

HubEnv::HubEnv() {
  std::string pattern = (fs::temp_directory_path() / "velmo-hub-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  root = pattern;
  // PostgreSQL may run under another account: it has to pass through the test's folder.
  ::chmod(root.c_str(), 0755);
  data_home = root / "VelmoHub";
  temp_dir = root / "tmp";
  fs::create_directories(data_home / "data" / "postgres");
  fs::create_directories(data_home / "data" / "minio");
  fs::create_directories(data_home / "logs");
  fs::create_directories(data_home / "backups");
  fs::create_directories(temp_dir);
  executable = VELMO_HUB_EXE;
  // To run the suite against another build of the hub (an older one, to see a test fail).
  if (const char* other = std::getenv("VELMO_HUB_TEST_HUB_EXE")) executable = other;
  // Each environment gets fresh secrets, so a test can search the logs for them without matching
  // another run's values.
  token = random_hex(32);
  pg_password = random_hex(24);
  minio_key = random_hex(24);
  pg_port = free_port();
  minio_port = free_port();
  server_port = free_port();
  // Starts as an empty folder, replaced by use_real_postgres.
  pg_bin_dir = root / "no-pgsql";
  fs::create_directories(pg_bin_dir);
  // This folder is not created here. It exists only after use_minio_stand_in.
  minio_bin_dir = root / "no-minio";
}

// Passing error_code makes a failed removal leave files behind instead of throwing from a
// destructor.
HubEnv::~HubEnv() {
  std::error_code ec;
  fs::remove_all(root, ec);
}

void HubEnv::use_real_postgres() {
  pg_bin_dir = VELMO_PG_BIN_DIR;
}

void HubEnv::use_minio_stand_in() {
  minio_bin_dir = root / "minio";
  fs::create_directories(minio_bin_dir);
  // Installed under the name minio in the folder handed to the hub as VELMO_HUB_MINIO_BIN_DIR.
  fs::copy_file(fs::path(VELMO_HUB_TEST_HELPER_DIR) / "fake_minio", minio_bin_dir / "minio");
  // A hub running as root runs MinIO under the database's account, which must be able to note its
  // events beside its data folder.
  if (::geteuid() == 0) {
    const passwd* account = ::getpwnam("velmohub");
    if (account == nullptr) account = ::getpwnam("nobody");
    fs::path events = data_home / "data" / "minio-events.log";
    // Creates the file empty, so it exists before its mode and owner are set.
    std::ofstream(events).flush();
    ::chmod(events.c_str(), 0600);
    if (account != nullptr) ::chown(events.c_str(), account->pw_uid, account->pw_gid);
  }
}

// Puts a copy of the hub beside a webapp/index.html with the given content, and points executable
// at the copy.
void HubEnv::install_copy_with_webapp(const std::string& index_html) {
  fs::path app = root / "app-image" / "Velmo Hub";
  fs::create_directories(app / "webapp");
  fs::copy_file(VELMO_HUB_EXE, app / "Velmo Hub");
  std::ofstream(app / "webapp" / "index.html") << index_html;
  executable = app / "Velmo Hub";
}

// Joins every file of the logs folder in directory order. A missing folder gives an empty string.
std::string HubEnv::logs() const {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_home / "logs", ec)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

HubProcess::HubProcess(HubEnv& env) : env_(env) {
  Started s = start_hub(env, false);
  pid_ = s.pid;
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{s.out_fd, POLLIN, 0};
    // Waits at most 200 ms per poll, so the 20 s deadline is rechecked even when the hub prints
    // nothing.
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    // Reads a byte at a time, so nothing past the PORT= line is consumed. EOF or a read error ends
    // the wait early.
    if (::read(s.out_fd, &c, 1) != 1) break;
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line.rfind("PORT=", 0) == 0) {
      // For example, "PORT=41234" gives 41234.
      port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
      break;
    }
    line.clear();
  }
  ::close(s.out_fd);
  // No port means the hub is killed and reaped, so a failed start leaves no child behind.
  if (port_ == 0) {
    ::kill(pid_, SIGKILL);
    wait_for_exit(pid_, 5s);
    pid_ = -1;
    throw std::runtime_error("the hub announced no port");
  }
}

HubProcess::~HubProcess() {
  if (pid_ > 0) terminate();
}

// Builds a new client on each call, carrying the page's Origin, the control token and a 30 s read
// timeout.
httplib::Client HubProcess::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_default_headers({{"Origin", kOrigin}, {"X-Hub-Control-Token", env_.token}});
  c.set_read_timeout(30, 0);
  return c;
}

nlohmann::json HubProcess::status() const {
  auto res = client().Get("/api/status");
  // A missing or non-200 answer gives null, so wait_status keeps polling through it.
  if (!res || res->status != 200) return nullptr;
  return nlohmann::json::parse(res->body);
}

nlohmann::json HubProcess::wait_status(const std::function<bool(const nlohmann::json&)>& done,
                                       std::chrono::seconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  nlohmann::json last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = status();
    if (!last.is_null() && done(last)) return last;
    std::this_thread::sleep_for(100ms);
  }
  // Returns the last status even when the condition never held, so callers assert on the returned
  // value.
  return last;
}

std::optional<int> HubProcess::terminate_within(std::chrono::seconds limit) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  auto code = wait_for_exit(pid_, limit);
  // nullopt still tells the caller that SIGTERM was not enough, even though the hub is then
  // killed.
  if (!code) {
    ::kill(pid_, SIGKILL);
    wait_for_exit(pid_, 5s);
  }
  pid_ = -1;
  return code;
}

int HubProcess::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  // Allows 90 s for a graceful end. After SIGKILL the result is normally 137, or -1 if even that
  // wait fails.
  auto code = wait_for_exit(pid_, 90s);
  if (!code) {
    ::kill(pid_, SIGKILL);
    code = wait_for_exit(pid_, 5s);
  }
  pid_ = -1;
  return code.value_or(-1);
}

Refusal run_expecting_refusal(HubEnv& env) {
  Started s = start_hub(env, true);
  Refusal r;
  // stderr is drained on its own thread, so a hub that fills one pipe is not blocked while the
  // other is read.
  std::thread err_reader([&] { r.err = read_all(s.err_fd); });
  r.out = read_all(s.out_fd);
  err_reader.join();
  ::close(s.out_fd);
  ::close(s.err_fd);
  // Both pipes reached EOF, so the hub has usually ended already. The 20 s limit covers a child
  // that closed its output but keeps running.
  auto code = wait_for_exit(s.pid, 20s);
  if (!code) {
    ::kill(s.pid, SIGKILL);
    wait_for_exit(s.pid, 5s);
  }
  r.exit_code = code.value_or(-1);
  return r;
}

// Answers -1 if the connection fails. Otherwise the caller owns the descriptor and has to close
// it.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace hubtest
