/*
 * Binds the backup HTTP routes to a shared BackupService. Each handler parses the JSON body where
 * there is one, takes its string fields and hands them to the service, whose answer becomes the
 * response. Each route lambda holds its own copy of the shared pointer, so the service lives as
 * long as the routes do.
 */
#include "backup/backup_routes.h"

#include <nlohmann/json.hpp>

#include "backup/backup_service.h"
#include "http_util.h"

using json = nlohmann::json;

namespace {

constexpr const char* kBadRequest = "La solicitud no es válida.";

// The body as a JSON object, or nothing after answering 400.
std::optional<json> json_body(const httplib::Request& req, httplib::Response& res) {
  // Parsing without exceptions marks bad JSON as discarded; an array or other non-object body is
  // refused the same way.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    send_error(res, 400, kBadRequest);
    return std::nullopt;
  }
  return body;
}

std::string text_field(const json& body, const char* name) {
  auto it = body.find(name);
  // A missing or non-string field becomes an empty string, left to the service to refuse.
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void send_answer(httplib::Response& res, const BackupAnswer& answer) {
  send_json(res, answer.status, answer.body);
}

}  // namespace

std::shared_ptr<BackupService> start_backup_service(BackupDeps deps) {
  auto service = std::make_shared<BackupService>(std::move(deps));
  // From here on the schedule runs whether or not any request arrives.
  service->start_schedule();
  return service;
}

void register_backup_routes(HttpServer& server, std::shared_ptr<BackupService> service) {
  server.Get("/api/backup/status", [service](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, service->status());
  });
  server.Get("/api/backup/list", [service](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, service->list());
  });
  server.Post("/api/backup/config", [service](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (body) send_answer(res, service->configure(*body));
  });
  server.Post("/api/backup/now", [service](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    // Unlike the other posts, this one always answers 200 with whatever the service reports.
    if (body) send_json(res, 200, service->back_up_now(text_field(*body, "destDir")));
  });
  // A restore rehearsal of the newest automatic backup, now; answers once it has run. Like every
  // call that changes something, only with the control token.
  server.Post("/api/backup/rehearse", [service](const httplib::Request&, httplib::Response& res) {
    send_answer(res, service->rehearse());
  });
  server.Post("/api/backup/inspect",
              [service](const httplib::Request& req, httplib::Response& res) {
                auto body = json_body(req, res);
                if (body) send_answer(res, service->inspect(text_field(*body, "path")));
              });
  server.Post("/api/backup/restore",
              [service](const httplib::Request& req, httplib::Response& res) {
                auto body = json_body(req, res);
                if (!body) return;
                auto skip = body->find("skipSafetySnapshot");
                // Only a JSON true skips the safety copy; the string "true", the number 1 or a
                // missing field all keep it.
                bool skip_safety = skip != body->end() && skip->is_boolean() && skip->get<bool>();
                send_answer(res, service->restore(text_field(*body, "path"), skip_safety));
              });
}

void stop_backup_service(BackupService& service) {
  service.stop();
}

void finish_interrupted_restore(BackupService& service) {
  service.finish_interrupted_restore();
}
