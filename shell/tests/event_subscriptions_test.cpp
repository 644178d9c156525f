/*
 * Checks the subscription set behind listen and unlisten requests. subscribe_event and
 * unsubscribe_event take an object with an event name and a positive whole id. has_subscription
 * tells whether any id is still held for an event. Subscriptions are kept per event and id, so
 * ending one leaves the others.
 */
#include "event_subscriptions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds the argument object that both calls expect.
nlohmann::json sub(const char* event, nlohmann::json id) {
  return {{"event", event}, {"id", id}};
}

TEST(EventSubscriptions, EndingOneSubscriptionKeepsAnotherForTheSameEvent) {
  // A gate that ended before its subscription was confirmed: its unlisten reaches the shell
  // after the next gate's listen.
  EventSubscriptions subs;
  ASSERT_TRUE(subscribe_event(subs, sub("agent-crashed", 1)).ok);
  ASSERT_TRUE(subscribe_event(subs, sub("agent-crashed", 2)).ok);
  ASSERT_TRUE(unsubscribe_event(subs, sub("agent-crashed", 1)).ok);
  EXPECT_TRUE(has_subscription(subs, "agent-crashed"));

  ASSERT_TRUE(unsubscribe_event(subs, sub("agent-crashed", 2)).ok);
  EXPECT_FALSE(has_subscription(subs, "agent-crashed"));
}

TEST(EventSubscriptions, EventsAreKeptApartAndRepeatsChangeNothing) {
  EventSubscriptions subs;
  subscribe_event(subs, sub("agent-crashed", 7));
  subscribe_event(subs, sub("agent-ready", 7));
  // Subscribing the same pair a second time holds it only once, so one unsubscribe ends it and the
  // next one changes nothing.
  subscribe_event(subs, sub("agent-ready", 7));
  // An unknown identity, or one already ended, ends nothing.
  EXPECT_TRUE(unsubscribe_event(subs, sub("agent-crashed", 8)).ok);
  EXPECT_TRUE(unsubscribe_event(subs, sub("agent-ready", 7)).ok);
  EXPECT_TRUE(unsubscribe_event(subs, sub("agent-ready", 7)).ok);
  EXPECT_TRUE(unsubscribe_event(subs, sub("never-heard", 1)).ok);
  EXPECT_TRUE(has_subscription(subs, "agent-crashed"));
  EXPECT_FALSE(has_subscription(subs, "agent-ready"));
}

TEST(EventSubscriptions, RefusesArgumentsWithoutAnEventAndAPositiveWholeId) {
  const nlohmann::json bad[] = {
      nlohmann::json{{"event", "agent-crashed"}},
      nlohmann::json{{"id", 1}},
      sub("agent-crashed", 0),
      sub("agent-crashed", -3),
      sub("agent-crashed", 1.5),
      sub("agent-crashed", "1"),
      nlohmann::json{{"event", 5}, {"id", 1}},
      nlohmann::json::array({"agent-crashed", 1}),
      nullptr,
  };
  for (const auto& args : bad) {
    EventSubscriptions subs;
    auto listened = subscribe_event(subs, args);
    EXPECT_FALSE(listened.ok) << args.dump();
    // The refusal mentions listen, and a refused subscribe leaves the set empty.
    EXPECT_NE(listened.error.find("listen"), std::string::npos) << listened.error;
    EXPECT_TRUE(subs.empty()) << args.dump();

    subscribe_event(subs, sub("agent-crashed", 1));
    // Unsubscribe refuses the same malformed arguments, and the valid subscription made just
    // before survives.
    EXPECT_FALSE(unsubscribe_event(subs, args).ok) << args.dump();
    EXPECT_TRUE(has_subscription(subs, "agent-crashed")) << args.dump();
  }
}

}  // namespace
