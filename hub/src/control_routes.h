#pragma once
// The control interface's operations: status, start and stop of the services, the local
// administrator's credentials, and updates. Backups register their own routes.

#include <nlohmann/json.hpp>

#include "admin_credentials.h"
#include "http_server.h"
#include "services.h"
#include "settings.h"
#include "updates.h"

struct ControlDeps {
  const Settings& settings;
  Services& services;
  AdminCredentials& admin;
  Updates& updates;
};

nlohmann::json update_record(const UpdateStatus& status);
void register_control_routes(HttpServer& server, ControlDeps deps);
