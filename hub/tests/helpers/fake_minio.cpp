// Stands in for `minio server` in the tests: serves the health endpoint on the --address it is
// given and writes what it was started with (arguments, whether it got a root password, its pid)
// to started.json in its data folder. Each start and stop is also appended to minio-events.log
// beside the data folder, with the files the data folder held at that moment, so a test can tell
// which folder it served.

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

void note_event(const std::string& data_dir, const std::string& what) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = it->path().lexically_relative(data_dir).generic_string();
    if (rel != "started.json" && it->is_regular_file()) files.push_back(rel);
  }
  std::sort(files.begin(), files.end());
  std::string line = what;
  for (const auto& f : files) line += " " + f;
  std::ofstream(fs::path(data_dir).parent_path() / "minio-events.log", std::ios::app)
      << line << "\n";
}

// What each open descriptor of this process refers to, as the hub left them at the start.
nlohmann::json open_descriptors() {
  namespace fs = std::filesystem;
  nlohmann::json out = nlohmann::json::object();
  std::error_code ec;
  const fs::path own = "/proc/" + std::to_string(::getpid()) + "/fd";
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    fs::path target = fs::read_symlink(it->path(), ec);
    if (ec) continue;
    if (target == own) continue;  // the listing's own
    out[it->path().filename().string()] = target.string();
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  std::string console;
  std::string data_dir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (arg == "--console-address" && i + 1 < argc) {
      console = argv[++i];
    } else if (arg != "server") {
      data_dir = arg;
    }
  }
  const char* password = std::getenv("MINIO_ROOT_PASSWORD");
  const char* user = std::getenv("MINIO_ROOT_USER");
  if (address.empty() || data_dir.empty() || password == nullptr || user == nullptr) return 2;
  nlohmann::json started = {{"address", address},
                            {"console", console},
                            {"dataDir", data_dir},
                            {"rootPassword", password},
                            {"controlTokenSeen", std::getenv("VELMO_HUB_CONTROL_TOKEN") != nullptr},
                            {"pid", static_cast<int>(::getpid())},
                            {"uid", static_cast<int>(::getuid())},
                            {"descriptors", open_descriptors()}};
  std::ofstream(data_dir + "/started.json") << started.dump();
  note_event(data_dir, "start");

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  httplib::Server server;
  server.Get("/minio/health/live",
             [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  auto colon = address.rfind(':');
  if (!server.bind_to_port(address.substr(0, colon), std::stoi(address.substr(colon + 1)))) {
    return 3;
  }
  std::thread([&server, stop] {
    int sig = 0;
    sigwait(&stop, &sig);
    server.stop();
  }).detach();
  server.listen_after_bind();
  note_event(data_dir, "stop");
  return 0;
}
