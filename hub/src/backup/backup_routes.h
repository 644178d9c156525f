#pragma once
// Backups and restores of the restaurant's data, and their automatic schedule. The hub server's
// main program fills BackupDeps from its settings and services and registers the routes
// /api/backup/status, /list, /config, /now, /inspect and /restore. The origin, host and CORS rules
// are applied by the server before any route runs.

#include "http_server.h"

#include <memory>

#include "backup/backup_deps.h"

class BackupService;

// Starts the automatic schedule and answers the service; keep it alive while the server runs.
std::shared_ptr<BackupService> start_backup_service(BackupDeps deps);
void register_backup_routes(HttpServer& server, std::shared_ptr<BackupService> service);
// Stops the schedule and waits for a backup under way to end.
void stop_backup_service(BackupService& service);
// Finishes or undoes a restore that an earlier run of the hub left cut short, when PostgreSQL
// runs and no backup or restore is under way.
void finish_interrupted_restore(BackupService& service);
