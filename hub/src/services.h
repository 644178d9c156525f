#pragma once
// The three services the hub runs (PostgreSQL, MinIO, the web server), their phases, and the one
// worker thread that starts and stops them in order, so that at most one operation runs at a time.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

enum class Phase { Stopped, Starting, Running, Stopping, Error };
const char* phase_name(Phase phase);

// How one service is started, stopped and watched. `start` answers the Spanish message of a
// failure, or nothing once the service is ready; `check` answers a message when a running service
// has ended on its own.
struct ServiceOps {
  std::function<std::optional<std::string>()> start;
  std::function<void()> stop;
  std::function<std::optional<std::string>()> check;
};

struct ServiceView {
  Phase phase = Phase::Stopped;
  std::optional<std::string> error;
  bool operator==(const ServiceView&) const = default;
};

enum ServiceId { kPostgres = 0, kMinio = 1, kServer = 2 };

class Services {
 public:
  explicit Services(std::array<ServiceOps, 3> ops);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Stopped or failed services become STARTING now and are started in order by the worker.
  void request_start();
  // Running services become STOPPING now; the worker stops all in reverse order.
  void request_stop();
  // Stops and starts the web server again when it runs (after a restore).
  void request_server_restart();
  // Stops one service for a while (MinIO while a restore swaps its folder) and answers once it
  // has stopped; `resume` starts it again if it ran before. Both may be called from any thread,
  // the worker's own included (from an after-start hook).
  void pause(ServiceId id);
  void resume(ServiceId id);
  // Runs on the worker right after `id` has been started, before the next service starts. Set
  // before the first start.
  void set_after_start(ServiceId id, std::function<void()> hook);
  std::array<ServiceView, 3> snapshot() const;
  // The views when they changed since `generation` (which is then brought up to date).
  std::optional<std::array<ServiceView, 3>> snapshot_if_changed(std::uint64_t& generation) const;
  bool is_running(ServiceId id) const;
  // Stops every service and ends the worker; waits for both.
  void shutdown();

 private:
  enum class Job { Start, Stop, RestartServer, Pause, Resume, Shutdown };
  struct Request {
    Job job;
    int id = 0;                // Pause and Resume: which service
    std::uint64_t ticket = 0;  // Pause: answered through done_tickets_
  };
  void worker();
  void run_pause(int i);
  void run_resume(int i);
  void run_start();
  void run_stop();
  void start_one(int i);
  void stop_one(int i);
  void set(int i, Phase phase, std::optional<std::string> error = std::nullopt);

  std::array<ServiceOps, 3> ops_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::array<ServiceView, 3> views_;
  std::uint64_t generation_ = 1;  // raised by every change of the views
  std::deque<Request> jobs_;
  std::array<bool, 3> paused_running_{};  // paused while running: to start again on resume
  std::array<std::function<void()>, 3> after_start_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t done_ticket_ = 0;  // every pause up to this one has been carried out
  std::condition_variable done_;
  bool ended_ = false;
  std::thread thread_;
};
