#pragma once
// The page's event subscriptions, as the bridge keeps them. Each subscription carries the
// identity the page gave it, so ending one never ends another for the same event: a start-up
// gate that ends late cannot take the next gate's subscription with it.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands.h"

// Event name to the identities of its live subscriptions; an event without one has no entry.
using EventSubscriptions = std::map<std::string, std::set<std::uint64_t>, std::less<>>;

// The bodies of "plugin:event|listen" and "plugin:event|unlisten". Both take { event, id }: the
// event's name and a positive whole number that the page chose for this subscription. Ending a
// subscription that does not exist changes nothing and is not refused.
CommandResult subscribe_event(EventSubscriptions& subscriptions, const nlohmann::json& args);
CommandResult unsubscribe_event(EventSubscriptions& subscriptions, const nlohmann::json& args);

// Whether an event is delivered to the page: while at least one subscription for it lives.
bool has_subscription(const EventSubscriptions& subscriptions, std::string_view event);
