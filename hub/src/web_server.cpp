#include "web_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "request_limits.h"

namespace {

constexpr const char* kNotInstalledPage =
    "<!doctype html>\n<html lang=\"es\"><head><meta charset=\"utf-8\">"
    "<title>Velmo Hub</title></head><body>"
    "<h1>La aplicación web del restaurante no está instalada.</h1>"
    "<p>Velmo Hub está funcionando, pero en este equipo no se encontró la aplicación web. "
    "Reinstala Velmo Hub para recuperarla.</p></body></html>\n";

struct WebServer {
  std::uint16_t port;
  std::filesystem::path webapp_dir;
  std::mutex mutex;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
};

std::optional<std::string> start(WebServer& web) {
  std::lock_guard lock(web.mutex);
  auto server = std::make_unique<httplib::Server>();
  server->set_socket_options(exclusive_socket_options);
  // It only serves files: no request of the restaurant's devices has a body.
  apply_request_limits(*server, 0);
  std::error_code ec;
  bool installed = std::filesystem::is_directory(web.webapp_dir, ec);
  if (installed) server->set_mount_point("/app", web.webapp_dir.string());
  server->Get("/",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/app/"); });
  server->Get("/app",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/app/"); });
  // Reached only when no file of the web application answers the path.
  server->Get(R"(/app/.*)", [installed](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    if (installed) {
      res.set_content("No encontrado.", "text/plain; charset=utf-8");
    } else {
      res.set_content(kNotInstalledPage, "text/html; charset=utf-8");
    }
  });
  if (!server->bind_to_port("0.0.0.0", web.port)) {
    return "El puerto " + std::to_string(web.port) +
           " del servidor web ya está en uso por otro programa.";
  }
  httplib::Server* raw = server.get();
  web.thread = std::thread([raw] { raw->listen_after_bind(); });
  web.server = std::move(server);
  // A stop before the listening loop has begun would be lost and leave the loop running.
  for (int i = 0; i < 500 && !raw->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

void stop(WebServer& web) {
  std::lock_guard lock(web.mutex);
  if (!web.server) return;
  web.server->stop();
  if (web.thread.joinable()) web.thread.join();
  web.server.reset();
}

}  // namespace

void exclusive_socket_options(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

ServiceOps web_server_ops(std::uint16_t port, std::filesystem::path webapp_dir) {
  auto web = std::make_shared<WebServer>();
  web->port = port;
  web->webapp_dir = std::move(webapp_dir);
  return ServiceOps{
      [web] { return start(*web); },
      [web] { stop(*web); },
      nullptr,
  };
}
