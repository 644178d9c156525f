/*
 * Events are queued under one lock and handed over in batches; wake_pending_ ties each batch to
 * one wake-up.
 */
#include "event_queue.h"

#include <nlohmann/json.hpp>

void EventQueue::push(const std::string& event, const std::string& payload_json,
                      const std::function<bool()>& wake) {
  nlohmann::json parsed = nlohmann::json::parse(payload_json, nullptr, false);
  if (parsed.is_discarded()) return;
  std::lock_guard guard(lock_);
  events_.emplace_back(event, parsed.dump());
  // A refused wake leaves the flag clear, so the next push asks again.
  if (!wake_pending_) wake_pending_ = wake();
}

std::deque<EventQueue::Event> EventQueue::take() {
  std::deque<Event> batch;
  std::lock_guard guard(lock_);
  batch.swap(events_);
  wake_pending_ = false;
  return batch;
}
