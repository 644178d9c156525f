/*
 * Registers the hub's control HTTP routes: service status, start and stop, first-run admin
 * credentials and password reset, update status and download, plus error and exception handlers
 * that give every failure a JSON error body. The status, start and stop handlers share one
 * StatusCache. Start and stop first ask the services to act, then answer the same status text as
 * /api/status. That text is rebuilt only when the services report a new snapshot, the latest
 * version differs, or nothing has been built yet. Each handler keeps its own copy of deps.
 */
#include "control_routes.h"

#include <memory>
#include <mutex>

#include "guard.h"
#include "http_util.h"
#include "hub_log.h"

using nlohmann::json;

namespace {

// An absent value becomes JSON null, so the key is always present in the record.
json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

json credentials_record(const Credentials& c) {
  return {{"email", c.email}, {"password", optional_text(c.password)}};
}

}  // namespace

namespace {

// The three views are read by the kPostgres, kMinio and kServer indexes, and each phase is turned
// into its name.
json record_of(const ControlDeps& deps, const std::array<ServiceView, 3>& views,
               const std::optional<std::string>& latest) {
  return {
      {"postgres", phase_name(views[kPostgres].phase)},
      {"minio", phase_name(views[kMinio].phase)},
      {"server", phase_name(views[kServer].phase)},
      {"postgresError", optional_text(views[kPostgres].error)},
      {"minioError", optional_text(views[kMinio].error)},
      {"serverError", optional_text(views[kServer].error)},
      {"serverPort", deps.settings.server_port},
      {"appVersion", VELMO_HUB_VERSION},
      {"latestVersion", optional_text(latest)},
  };
}

// The dashboard asks for the status every 400 ms and it rarely changes: its text is kept until
// the phases, errors or latest version differ.
struct StatusCache {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::array<ServiceView, 3> views;
  std::optional<std::string> latest;
  std::string body;
};

// The latest version is read before the lock, so that call never holds the cache mutex. The
// comparison and rebuild happen under the lock, so concurrent requests never see a half-built
// body.
void send_status(const ControlDeps& deps, StatusCache& cache, httplib::Response& res) {
  auto latest = deps.updates.latest_version();
  std::lock_guard lock(cache.mutex);
  auto changed = deps.services.snapshot_if_changed(cache.generation);
  // An empty body forces the first build even when the services report no change yet.
  if (changed || latest != cache.latest || cache.body.empty()) {
    if (changed) cache.views = std::move(*changed);
    cache.latest = std::move(latest);
    cache.body = record_of(deps, cache.views, cache.latest).dump();
  }
  res.status = 200;
  res.set_content(cache.body.data(), cache.body.size(), "application/json");
}

}  // namespace

json update_record(const UpdateStatus& s) {
  return {
      {"available", s.available},
      {"version", s.version},
      {"phase", s.phase},
      {"installerPath", optional_text(s.installer_path)},
      {"error", optional_text(s.error)},
      {"receivedBytes", s.received_bytes},
      {"totalBytes", s.total_bytes},
  };
}

void register_control_routes(HttpServer& server, ControlDeps deps) {
  // It is held by a shared pointer so that the three lambdas share one cache and it lives as long
  // as they do.
  auto cache = std::make_shared<StatusCache>();
  server.GetOnLoop("/api/status", [deps, cache](const httplib::Request&, httplib::Response& res) {
    send_status(deps, *cache, res);
  });
  server.Post("/api/start", [deps, cache](const httplib::Request&, httplib::Response& res) {
    hub_log("start of the services asked for");
    deps.services.request_start();
    send_status(deps, *cache, res);
  });
  server.Post("/api/stop", [deps, cache](const httplib::Request&, httplib::Response& res) {
    hub_log("stop of the services asked for");
    deps.services.request_stop();
    send_status(deps, *cache, res);
  });

  server.Get("/api/first-run-credentials", [deps](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, credentials_record(deps.admin.first_run()));
  });
  server.Delete("/api/first-run-credentials",
                [deps](const httplib::Request&, httplib::Response& res) {
                  deps.admin.acknowledge();
                  res.status = 204;
                });
  server.Post("/api/admin-password/reset", [deps](const httplib::Request&, httplib::Response& res) {
    // reset may throw; the detail goes only to the log, and the client gets a generic message with
    // status 500.
    try {
      send_json(res, 200, credentials_record(deps.admin.reset()));
    } catch (const std::exception& e) {
      hub_log(std::string("password reset failed: ") + e.what());
      send_error(res, 500, "No se pudo restablecer la contraseña.");
    }
  });

  server.Get("/api/update/status", [deps](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, update_record(deps.updates.status()));
  });
  server.Post("/api/update/download", [deps](const httplib::Request&, httplib::Response& res) {
    // A returned reason means the download was refused and is answered with 409; no reason means
    // it started, so the fresh status is sent.
    if (auto reason = deps.updates.start_download()) {
      send_error(res, 409, *reason, "UPDATE_NOT_AVAILABLE");
      return;
    }
    send_json(res, 200, update_record(deps.updates.status()));
  });

  // Every failure answers the error body, also for paths and methods that do not exist.
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // A body already filled by admit_refusal is left as it is. Otherwise, for example, a 405 with
    // an empty body falls through to the generic last branch.
    admit_refusal(req, res);
    if (!res.body.empty()) return;
    if (res.status == 404) {
      send_error(res, 404, "Operación no encontrada.", "NOT_FOUND");
    } else if (res.status == 413) {
      send_error(res, 413, "La solicitud es demasiado grande.", "PAYLOAD_TOO_LARGE");
    } else if (res.status == 431) {
      send_error(res, 431, "Las cabeceras de la solicitud son demasiado grandes.",
                 "HEADERS_TOO_LARGE");
    } else {
      send_error(res, res.status, "Solicitud no válida.");
    }
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        try {
          // A null exception pointer logs nothing, but the answer is still a 500.
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          hub_log(std::string("request failed: ") + e.what());
        } catch (...) {
          hub_log("request failed");
        }
        send_error(res, 500, "Error interno del hub.");
      });
}
