#include "services.h"

#include "hub_log.h"

namespace {
const char* const kNames[] = {"PostgreSQL", "MinIO", "web server"};
}

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::Stopped:
      return "STOPPED";
    case Phase::Starting:
      return "STARTING";
    case Phase::Running:
      return "RUNNING";
    case Phase::Stopping:
      return "STOPPING";
    case Phase::Error:
      return "ERROR";
  }
  return "ERROR";
}

Services::Services(std::array<ServiceOps, 3> ops) : ops_(std::move(ops)) {
  thread_ = std::thread([this] { worker(); });
}

Services::~Services() {
  shutdown();
}

void Services::request_start() {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  for (auto& v : views_) {
    if (v.phase == Phase::Stopped || v.phase == Phase::Error) {
      v.phase = Phase::Starting;
      v.error.reset();
    }
  }
  ++generation_;
  jobs_.push_back(Job::Start);
  wake_.notify_all();
}

void Services::request_stop() {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  for (auto& v : views_) {
    if (v.phase == Phase::Running) v.phase = Phase::Stopping;
  }
  ++generation_;
  jobs_.push_back(Job::Stop);
  wake_.notify_all();
}

void Services::request_server_restart() {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  jobs_.push_back(Job::RestartServer);
  wake_.notify_all();
}

std::array<ServiceView, 3> Services::snapshot() const {
  std::lock_guard lock(mutex_);
  return views_;
}

std::optional<std::array<ServiceView, 3>> Services::snapshot_if_changed(
    std::uint64_t& generation) const {
  std::lock_guard lock(mutex_);
  if (generation == generation_) return std::nullopt;
  generation = generation_;
  return views_;
}

bool Services::is_running(ServiceId id) const {
  std::lock_guard lock(mutex_);
  return views_[id].phase == Phase::Running;
}

void Services::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      ended_ = true;
      jobs_.push_back(Job::Shutdown);
      wake_.notify_all();
    }
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Services::set(int i, Phase phase, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  views_[i].phase = phase;
  views_[i].error = std::move(error);
  ++generation_;
}

void Services::start_one(int i) {
  {
    std::lock_guard lock(mutex_);
    if (views_[i].phase != Phase::Starting) return;
  }
  hub_log(std::string("starting ") + kNames[i]);
  auto error = ops_[i].start();
  if (error) {
    hub_log(std::string(kNames[i]) + " failed to start: " + *error);
    set(i, Phase::Error, error);
  } else {
    hub_log(std::string(kNames[i]) + " running");
    set(i, Phase::Running);
  }
}

void Services::stop_one(int i) {
  {
    std::lock_guard lock(mutex_);
    if (views_[i].phase == Phase::Stopped) return;
    // A failed service holds nothing, but its error goes with the stop.
    if (views_[i].phase != Phase::Error) views_[i].phase = Phase::Stopping;
    ++generation_;
  }
  hub_log(std::string("stopping ") + kNames[i]);
  ops_[i].stop();
  set(i, Phase::Stopped);
}

void Services::run_start() {
  for (int i = 0; i < 3; ++i) start_one(i);
}

void Services::run_stop() {
  for (int i = 2; i >= 0; --i) stop_one(i);
}

void Services::worker() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait_for(lock, std::chrono::milliseconds(500),
                          [this] { return !jobs_.empty(); })) {
        // Idle: notice a service that ended on its own.
        for (int i = 0; i < 3; ++i) {
          if (views_[i].phase != Phase::Running || !ops_[i].check) continue;
          lock.unlock();
          auto failure = ops_[i].check();
          lock.lock();
          if (failure && views_[i].phase == Phase::Running) {
            views_[i].phase = Phase::Error;
            views_[i].error = *failure;
            ++generation_;
            hub_log(std::string(kNames[i]) + " ended on its own: " + *failure);
          }
        }
        continue;
      }
      job = jobs_.front();
      jobs_.pop_front();
      if (job == Job::Start) {
        // A start asked for while services were stopping starts them once stopped.
        for (auto& v : views_) {
          if (v.phase == Phase::Stopped || v.phase == Phase::Error) {
            v.phase = Phase::Starting;
            v.error.reset();
          }
        }
        ++generation_;
      }
    }
    switch (job) {
      case Job::Start:
        run_start();
        break;
      case Job::Stop:
        run_stop();
        break;
      case Job::RestartServer:
        if (is_running(kServer)) {
          stop_one(kServer);
          set(kServer, Phase::Starting);
          start_one(kServer);
        }
        break;
      case Job::Shutdown:
        run_stop();
        return;
    }
  }
}
