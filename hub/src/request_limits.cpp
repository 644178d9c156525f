#include "request_limits.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// The library's own pool has a fixed number of workers, and a connection keeps its worker for as
// long as it stays open: a handful of connections that send a byte now and then would hold every
// worker and leave the status poll waiting. Here each connection gets its own thread, up to a cap
// that bounds the hub's threads; connections beyond it wait in order.
class ConnectionWorkers : public httplib::TaskQueue {
 public:
  explicit ConnectionWorkers(std::size_t max_running) : max_running_(max_running) {}
  ~ConnectionWorkers() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return;
    if (running_ < max_running_) {
      launch_locked(std::move(fn));
    } else {
      waiting_.push_back(std::move(fn));
    }
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    shutting_down_ = true;
    // Connections that never got a worker are served still: each one closes its socket.
    while (!waiting_.empty() && running_ < max_running_) {
      launch_locked(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    idle_.wait(lock, [this] { return running_ == 0 && waiting_.empty(); });
  }

 private:
  void launch_locked(std::function<void()> fn) {
    ++running_;
    std::thread([this, fn = std::move(fn)]() mutable {
      for (;;) {
        fn();
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
          --running_;
          if (running_ == 0) idle_.notify_all();
          return;
        }
        fn = std::move(waiting_.front());
        waiting_.pop_front();
      }
    }).detach();
  }

  const std::size_t max_running_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> waiting_;
  std::size_t running_ = 0;
  bool shutting_down_ = false;
};

}  // namespace

void apply_request_limits(httplib::Server& server, std::size_t max_body_bytes) {
  server.set_payload_max_length(max_body_bytes);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_timeout(5);
  server.new_task_queue = [] { return new ConnectionWorkers(kMaxConcurrentConnections); };
}
