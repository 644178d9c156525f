#pragma once
// Events on their way from any thread to the page. They are handed over on the main loop in the
// order they were emitted, and the loop is woken once per batch rather than once per event, so a
// burst of progress reports costs one wake-up.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

class EventQueue {
 public:
  // An event's name and its payload as compact JSON.
  using Event = std::pair<std::string, std::string>;

  // Queues an event. A payload that is not JSON is dropped, since the page could not read it.
  // When no hand-over is pending, `wake` asks the main loop for one and answers whether the loop
  // took the request; it runs under the queue's lock, so it must only post to the loop.
  void push(const std::string& event, const std::string& payload_json,
            const std::function<bool()>& wake);

  // Takes every queued event, oldest first; the next push wakes the loop again.
  std::deque<Event> take();

 private:
  std::mutex lock_;
  std::deque<Event> events_;
  bool wake_pending_ = false;
};
