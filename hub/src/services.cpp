/*
 * Runs the three services from one worker thread that takes jobs from a queue guarded by one
 * mutex. Public calls change the views at once where they can and push a job. The worker starts
 * services in the order PostgreSQL, MinIO, web server and stops them in reverse, running each
 * after-start hook. When 500 ms pass with no job, it polls the check of each running service.
 * Every change of the views raises generation_, which snapshot_if_changed compares against a
 * caller's copy. pause waits for a ticket the worker answers; shutdown marks the object ended, so
 * later requests are ignored, and joins the worker once it has stopped all services.
 */
#include "services.h"

#include <algorithm>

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
  // Reached only for a value outside the enumerators; each listed phase returns above.
  return "ERROR";
}

Services::Services(std::array<ServiceOps, 3> ops) : ops_(std::move(ops)) {
  // The worker begins only in the constructor's body, once every member it reads has been
  // constructed.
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
  // Raised here so that a watcher sees the STARTING phases before the worker takes up the job.
  ++generation_;
  jobs_.push_back({Job::Start});
  wake_.notify_all();
}

void Services::request_stop() {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  for (auto& v : views_) {
    if (v.phase == Phase::Running) v.phase = Phase::Stopping;
  }
  // A service paused for a restore stays stopped too.
  paused_running_.fill(false);
  ++generation_;
  jobs_.push_back({Job::Stop});
  wake_.notify_all();
}

void Services::request_server_restart() {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  jobs_.push_back({Job::RestartServer});
  wake_.notify_all();
}

void Services::pause(ServiceId id) {
  // On the worker itself the pause runs inline: queuing it and waiting would never return, since
  // the worker could not take the job.
  if (std::this_thread::get_id() == thread_.get_id()) {
    run_pause(id);
    return;
  }
  std::unique_lock lock(mutex_);
  if (ended_) return;
  std::uint64_t ticket = ++next_ticket_;
  jobs_.push_back({Job::Pause, id, ticket});
  wake_.notify_all();
  // Tickets are answered in queue order, so the worker recording a later ticket also releases
  // every earlier waiter; shutdown releases them all.
  done_.wait(lock, [&] { return done_ticket_ >= ticket || ended_; });
}

void Services::resume(ServiceId id) {
  if (std::this_thread::get_id() == thread_.get_id()) {
    run_resume(id);
    return;
  }
  // Unlike pause, resume does not wait for the worker to carry it out.
  std::lock_guard lock(mutex_);
  if (ended_) return;
  jobs_.push_back({Job::Resume, id});
  wake_.notify_all();
}

void Services::set_after_start(ServiceId id, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  after_start_[id] = std::move(hook);
}

void Services::run_pause(int i) {
  bool running;
  {
    std::lock_guard lock(mutex_);
    running = views_[i].phase == Phase::Running;
    // Stays true across repeated pauses, so a second pause of an already stopped service does not
    // forget that it ran.
    paused_running_[i] = paused_running_[i] || running;
  }
  if (running) stop_one(i);
}

void Services::run_resume(int i) {
  {
    std::lock_guard lock(mutex_);
    if (!paused_running_[i]) return;
    paused_running_[i] = false;
    // A service no longer STOPPED, for example one started again meanwhile, is left as it is; the
    // flag is cleared either way.
    if (views_[i].phase != Phase::Stopped) return;
    views_[i].phase = Phase::Starting;
    ++generation_;
  }
  start_one(i);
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
      done_.notify_all();
      jobs_.push_back({Job::Shutdown});
      wake_.notify_all();
    }
  }
  // Not joined when called on the worker itself, where joining would never return; that Shutdown
  // job ends the loop once reached.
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
    // Only a STARTING service is started; one already running, for example, is left as it is.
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
  // The hook runs even after a failed start, and outside the lock, so it may call pause or resume
  // on this object.
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = after_start_[i];
  }
  if (hook) hook();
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
  // The stop runs without the lock, so snapshots and is_running stay available while a service
  // shuts down.
  ops_[i].stop();
  set(i, Phase::Stopped);
}

void Services::run_start() {
  for (int i = 0; i < 3; ++i) start_one(i);
}

void Services::run_stop() {
  // Stops in reverse of the start order: web server, then MinIO, then PostgreSQL.
  for (int i = 2; i >= 0; --i) stop_one(i);
}

void Services::worker() {
  while (true) {
    Request request;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait_for(lock, std::chrono::milliseconds(500),
                          [this] { return !jobs_.empty(); })) {
        // Idle: notice a service that ended on its own.
        for (int i = 0; i < 3; ++i) {
          if (views_[i].phase != Phase::Running || !ops_[i].check) continue;
          // The lock is released around check and the phase is tested again afterwards, since a
          // stop may have come in meanwhile.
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
      request = jobs_.front();
      jobs_.pop_front();
      if (request.job == Job::Start) {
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
    switch (request.job) {
      case Job::Start:
        run_start();
        break;
      case Job::Stop:
        run_stop();
        break;
      case Job::RestartServer:
        // Only a running server is restarted; a stopped or failed one waits for the next start.
        if (is_running(kServer)) {
          stop_one(kServer);
          set(kServer, Phase::Starting);
          // stop_one leaves the server STOPPED and start_one acts only on STARTING, hence the
          // phase set just before.
          start_one(kServer);
        }
        break;
      case Job::Pause: {
        run_pause(request.id);
        std::lock_guard lock(mutex_);
        // Wakes every pause waiter whose ticket is at most this one.
        done_ticket_ = std::max(done_ticket_, request.ticket);
        done_.notify_all();
        break;
      }
      case Job::Resume:
        run_resume(request.id);
        break;
      case Job::Shutdown:
        // Services are stopped before the thread ends; jobs still queued behind the Shutdown are
        // dropped.
        run_stop();
        return;
    }
  }
}
