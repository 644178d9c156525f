/*
 * Parses { event, id } from the page's arguments and keeps each event's subscription ids in a set,
 * so duplicates collapse and an event's entry vanishes once its last id is removed.
 */
#include "event_subscriptions.h"

#include <optional>
#include <utility>

namespace {

struct Subscription {
  std::string event;
  std::uint64_t id;
};

// Reads { event, id }; answers nothing when either is missing or of the wrong kind.
std::optional<Subscription> read_subscription(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto event = args.find("event");
  auto id = args.find("id");
  if (event == args.end() || !event->is_string()) return std::nullopt;
  if (id == args.end() || !id->is_number_integer()) return std::nullopt;
  // A JSON integer is held either signed or unsigned, so each kind is range-checked on its own: an
  // id of 0 or -3 answers nothing.
  if (id->is_number_unsigned()) {
    auto value = id->get<std::uint64_t>();
    if (value == 0) return std::nullopt;
    return Subscription{event->get<std::string>(), value};
  }
  auto value = id->get<std::int64_t>();
  if (value <= 0) return std::nullopt;
  return Subscription{event->get<std::string>(), static_cast<std::uint64_t>(value)};
}

CommandResult refusal(const char* op) {
  return CommandResult::refused(
      std::string("la orden ") + op +
      " necesita los argumentos event como texto e id como entero positivo");
}

}  // namespace

CommandResult subscribe_event(EventSubscriptions& subscriptions, const nlohmann::json& args) {
  auto subscription = read_subscription(args);
  if (!subscription) return refusal("listen");
  // Subscribing twice with the same id changes nothing, since the set already holds it.
  subscriptions[std::move(subscription->event)].insert(subscription->id);
  return CommandResult::answered(nullptr);
}

CommandResult unsubscribe_event(EventSubscriptions& subscriptions, const nlohmann::json& args) {
  auto subscription = read_subscription(args);
  if (!subscription) return refusal("unlisten");
  auto it = subscriptions.find(subscription->event);
  if (it == subscriptions.end()) return CommandResult::answered(nullptr);
  it->second.erase(subscription->id);
  // Dropping the empty set keeps has_subscription a plain key lookup: no entry means no listener.
  if (it->second.empty()) subscriptions.erase(it);
  return CommandResult::answered(nullptr);
}

bool has_subscription(const EventSubscriptions& subscriptions, std::string_view event) {
  return subscriptions.contains(event);
}
