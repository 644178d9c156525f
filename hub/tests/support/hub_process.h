#pragma once
// Runs the real hub server for a test: a temporary installation (data folder, update folder,
// free ports, fresh secrets) and the hub process on it, reached over HTTP like the dashboard does.

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace hubtest {

namespace fs = std::filesystem;

// A TCP port that nobody listens on at the moment.
std::uint16_t free_port();

// A temporary installation; removed with the object.
struct HubEnv {
  HubEnv();
  ~HubEnv();
  HubEnv(const HubEnv&) = delete;
  HubEnv& operator=(const HubEnv&) = delete;

  fs::path root;        // everything of the test lives here
  fs::path data_home;   // root/VelmoHub
  fs::path temp_dir;    // the user's temporary folder as the hub sees it
  fs::path executable;  // the hub server to run
  std::string token;
  std::string pg_password;
  std::string minio_key;
  std::uint16_t pg_port;
  std::uint16_t minio_port;
  std::uint16_t server_port;
  fs::path pg_bin_dir;     // an empty folder unless the test uses PostgreSQL
  fs::path minio_bin_dir;  // a missing folder unless the test uses the MinIO stand-in
  std::string feed_url = "http://127.0.0.1:1/feed.json";
  std::map<std::string, std::string> extra_env;
  bool with_token = true;
  // The largest file the hub and its children may write, in bytes (RLIMIT_FSIZE); 0 for none.
  std::uint64_t file_size_limit = 0;

  void use_real_postgres();
  void use_minio_stand_in();
  // Runs a copy of the hub from root/app with a webapp folder beside it.
  void install_copy_with_webapp(const std::string& index_html);
  // Every log file of the data folder, concatenated.
  std::string logs() const;
};

// The hub process. Starts at construction and waits for its "PORT=" line.
class HubProcess {
 public:
  explicit HubProcess(HubEnv& env);
  ~HubProcess();
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // A client that sends the dashboard's Origin, the right Host and the control token.
  httplib::Client client() const;
  nlohmann::json status() const;
  // Polls the status until `done` holds or `limit` passes; answers the last status.
  nlohmann::json wait_status(const std::function<bool(const nlohmann::json&)>& done,
                             std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Asks the hub to end (SIGTERM) and answers its exit code.
  int terminate();
  // Asks the hub to end and answers its exit code if it ends within `limit`; otherwise kills it
  // and answers nothing.
  std::optional<int> terminate_within(std::chrono::seconds limit);

 private:
  HubEnv& env_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Runs the hub expecting it to refuse to start; answers its exit code, standard output and
// standard error.
struct Refusal {
  int exit_code = 0;
  std::string out;
  std::string err;
};
Refusal run_expecting_refusal(HubEnv& env);

inline const char* kOrigin = "velmo://localhost";

// A plain TCP connection to `port` on 127.0.0.1, or -1.
int connect_to(std::uint16_t port);

}  // namespace hubtest
