/*
 * Serves the web application's files over HTTP. start builds a server whose /app/ handler turns
 * the request path into a file with app_file, which refuses anything outside the folder, and then
 * sends it with send_file, which reads the whole file and picks its type from the extension. The
 * shared WebServer keeps the server and its listening thread under one mutex, so the start and
 * stop callbacks handed out as ServiceOps never interleave. Whether the folder exists is checked
 * once per start, so a folder added later is noticed only after a restart.
 */
#include "web_server.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "http_server.h"
#include "request_limits.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotInstalledPage =
    "<!doctype html>\n<html lang=\"es\"><head><meta charset=\"utf-8\">"
    "<title>Velmo Hub</title></head><body>"
    "<h1>La aplicación web del restaurante no está instalada.</h1>"
    "<p>Velmo Hub está funcionando, pero en este equipo no se encontró la aplicación web. "
    "Reinstala Velmo Hub para recuperarla.</p></body></html>\n";

// Extensions are compared exactly, so case matters: a file named logo.PNG is sent as
// application/octet-stream.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kContentTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".wasm", "application/wasm"},
}};

std::string_view content_type(const fs::path& file) {
  std::string ext = file.extension().string();
  for (auto& [suffix, type] : kContentTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

// The file of the web application that `relative` (the path below /app/) names, when there is one;
// nothing for a path that would leave the folder.
std::optional<fs::path> app_file(const fs::path& webapp_dir, const std::string& relative) {
  // The raw request text is refused outright if it holds a NUL byte or a backslash, before it is
  // treated as a path.
  if (relative.find('\0') != std::string::npos || relative.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  fs::path rel(relative);
  // Any '..' component is refused, even one that would stay inside, such as a/../b.
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  if (rel.is_absolute()) return std::nullopt;
  fs::path file = webapp_dir / rel;
  // An empty path (the request /app/) or one ending in a slash serves that folder's index.html.
  if (relative.empty() || relative.back() == '/') file /= "index.html";
  std::error_code ec;
  // canonical resolves symbolic links, so a link inside the folder that points elsewhere is caught
  // by the prefix check below.
  fs::path real = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  fs::path root = fs::canonical(webapp_dir, ec);
  if (ec) return std::nullopt;
  // Components are compared, not characters: with root /srv/web, /srv/web/js/a.js passes but
  // /srv/webx/a.js fails.
  auto [r, f] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (r != root.end()) return std::nullopt;
  return real;
}

bool send_file(const fs::path& file, httplib::Response& res) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  // The whole file is read into memory; a read error sets the bad bit, and the caller then answers
  // 404.
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  res.status = 200;
  res.set_content(std::move(body), std::string(content_type(file)));
  return true;
}

struct WebServer {
  std::uint16_t port;
  std::filesystem::path webapp_dir;
  std::mutex mutex;
  std::unique_ptr<HttpServer> server;
  std::thread thread;
};

std::optional<std::string> start(WebServer& web) {
  std::lock_guard lock(web.mutex);
  auto server = std::make_unique<HttpServer>(web_server_limits(raise_descriptor_limit()));
  std::error_code ec;
  bool installed = std::filesystem::is_directory(web.webapp_dir, ec);
  server->Get("/",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/app/"); });
  server->Get("/app",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/app/"); });
  server->Get(R"(/app/.*)", [installed, dir = web.webapp_dir](const httplib::Request& req,
                                                              httplib::Response& res) {
    if (installed) {
      // substr(5) drops "/app/"; the route pattern guarantees the path begins with those five
      // characters.
      if (auto file = app_file(dir, req.path.substr(5)); file && send_file(*file, res)) return;
    }
    res.status = 404;
    if (installed) {
      res.set_content("No encontrado.", "text/plain; charset=utf-8");
    } else {
      res.set_content(kNotInstalledPage, "text/html; charset=utf-8");
    }
  });
  // A body is added only when the response has none, so the 404 texts set above are kept.
  server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content("Solicitud no válida.", "text/plain; charset=utf-8");
  });
  // Binding before the thread starts lets a busy port be reported to the caller instead of failing
  // silently in the thread.
  if (!server->bind_to_port("0.0.0.0", web.port)) {
    return "El puerto " + std::to_string(web.port) +
           " del servidor web ya está en uso por otro programa.";
  }
  HttpServer* raw = server.get();
  // The thread holds only a raw pointer; web.server keeps ownership, and stop joins the thread
  // before resetting the server.
  web.thread = std::thread([raw] { raw->listen_after_bind(); });
  web.server = std::move(server);
  return std::nullopt;
}

void stop(WebServer& web) {
  std::lock_guard lock(web.mutex);
  if (!web.server) return;
  // Open connections are closed, not waited for: a client of the restaurant's network that
  // holds one must not keep the services from stopping.
  web.server->stop();
  if (web.thread.joinable()) web.thread.join();
  web.server.reset();
}

}  // namespace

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
