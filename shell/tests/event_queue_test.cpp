/*
 * Checks EventQueue, which collects events pushed with a wake callback and hands them over in
 * batches through take. A push asks for a wake-up only when no accepted one is pending since the
 * last take. Payloads must parse as JSON and are stored in compact form. Order is kept for each
 * pushing thread.
 */
#include "event_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(EventQueue, OneWakeUpABatchInEmissionOrder) {
  EventQueue queue;
  int wakes = 0;
  auto wake = [&] {
    ++wakes;
    return true;
  };
  // The spaced payload is stored compacted, as batch[0] shows, and only the first of these three
  // pushes calls wake.
  queue.push("backup-progress", R"({ "percent": 10 })", wake);
  queue.push("backup-progress", R"({"percent":20})", wake);
  queue.push("agent-ready", "8080", wake);
  EXPECT_EQ(wakes, 1);

  auto batch = queue.take();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0], (EventQueue::Event{"backup-progress", R"({"percent":10})"}));
  EXPECT_EQ(batch[1].second, R"({"percent":20})");
  EXPECT_EQ(batch[2], (EventQueue::Event{"agent-ready", "8080"}));

  // After the hand-over, the next event wakes the loop again.
  queue.push("agent-crashed", "null", wake);
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(queue.take().size(), 1u);
  EXPECT_TRUE(queue.take().empty());
}

TEST(EventQueue, APayloadThatIsNotJsonIsDropped) {
  EventQueue queue;
  int wakes = 0;
  auto wake = [&] {
    ++wakes;
    return true;
  };
  // None of these payloads parse as JSON, so nothing is queued and wake is never called.
  for (const char* payload : {"", "{", "undefined", "1; alert(1)"}) {
    queue.push("agent-ready", payload, wake);
  }
  EXPECT_EQ(wakes, 0);
  EXPECT_TRUE(queue.take().empty());
}

TEST(EventQueue, AWakeUpTheLoopRefusedIsAskedForAgain) {
  // A loop that could not take the request (its queue full for a moment) must be asked again by
  // the next event, or the queued ones would wait for ever.
  EventQueue queue;
  std::vector<bool> answers = {false, true};
  std::size_t asked = 0;
  auto wake = [&] { return answers[asked++]; };
  queue.push("agent-ready", "1", wake);
  queue.push("agent-ready", "2", wake);
  queue.push("agent-ready", "3", wake);
  // The first push is refused, so the second push asks again and is accepted; the third finds a
  // wake-up pending and does not ask.
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ(queue.take().size(), 3u);
}

TEST(EventQueue, EventsFromManyThreadsAllArriveEachInItsThreadsOrder) {
  EventQueue queue;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&queue, t] {
      for (int i = 0; i < kEach; ++i) {
        queue.push("t" + std::to_string(t), std::to_string(i), [] { return true; });
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  std::size_t seen = 0;
  auto drain = [&] {
    for (const auto& [event, payload] : queue.take()) {
      // Event names run from t0 to t3, so the digit after the t is the thread index; each thread's
      // payloads must arrive as 0, 1, 2 and so on.
      int t = event[1] - '0';
      EXPECT_EQ(std::stoi(payload), next[t]++);
      ++seen;
    }
  };
  while (seen < kThreads * kEach) {
    drain();
    std::this_thread::yield();
  }
  for (auto& thread : threads) thread.join();
  // This last drain after join checks that no event beyond the 2000 pushed turns up.
  drain();
  EXPECT_EQ(seen, static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
