#pragma once
// What the desktop application holds on every platform: the handle the plain functions use, the
// shared cells of the hub server's state, the page's commands, its bridge secret and event
// subscriptions, the events on their way to it, and the exit request. Each window layer adds
// its own windows and web view to it.

#include <memory>
#include <string>

#include "app.h"
#include "commands.h"
#include "event_queue.h"
#include "event_subscriptions.h"
#include "page_assets.h"
#include "states.h"

struct DesktopState {
  AppHandle handle;
  PortCell port;
  AgentCell agent;
  std::shared_ptr<const ControlTokenState> token;
  // Commands and granted platform operations, by exact name.
  CommandTable table;

  const PageBundle* page = nullptr;
  std::string bridge_secret;
  // The page's event subscriptions, each under the identity the page gave it.
  EventSubscriptions subscriptions;
  EventQueue events;

  bool exit_requested = false;
  int exit_code = 0;
};
