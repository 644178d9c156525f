#pragma once
// The hub's HTTP servers (the control interface and the restaurant's web application). Boost.Beast
// parses the requests; this layer bounds what any one client can take:
// - the request head is limited in size and in header count, and refused with 431 before more of
//   it is stored;
// - a whole request (head and body) must arrive within a deadline however slowly it trickles in,
//   and a kept-alive connection that sends no next request is closed;
// - connections are capped per peer and overall; one over a cap is closed at once, never queued;
// - stopping closes every open connection instead of waiting for its client.
// Connections cost no thread: one event loop serves them all, and the handlers run on a small pool
// of workers, so a slow handler (a backup) never holds up the status poll.
//
// Routes and handlers keep the request and response records of cpp-httplib, which the rest of the
// hub (and its clients in the tests) already speak.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

struct ServerLimits {
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_header_count = 64;
  std::size_t max_body_bytes = 64 * 1024;  // 0 refuses every request body with 413
  // From a connection's start to the end of its first request, head and body.
  std::chrono::milliseconds request_deadline{std::chrono::seconds(10)};
  // From the end of an answer to the end of the next request on a kept-alive connection.
  std::chrono::milliseconds keep_alive_deadline{std::chrono::seconds(5)};
  // For writing one whole answer to a client that reads slowly.
  std::chrono::milliseconds write_deadline{std::chrono::seconds(30)};
  std::size_t max_connections = 1024;
  std::size_t max_connections_per_peer = 1024;
  // Handlers running at once; requests beyond wait for a worker.
  std::size_t max_workers = 32;
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Answers true when it has answered the request itself (the routes are then skipped).
  using PreRoutingHandler = std::function<bool(const httplib::Request&, httplib::Response&)>;
  // Called for every answer with a status of 400 or above, also for the server's own refusals.
  using ErrorHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using ExceptionHandler =
      std::function<void(const httplib::Request&, httplib::Response&, std::exception_ptr)>;

  explicit HttpServer(ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // A pattern matches the whole path (without the query), as a regular expression. HEAD requests
  // are answered by the GET routes, without the body.
  void Get(const std::string& pattern, Handler handler);
  // A route whose handler is quick and never waits for long (a lock held only for a moment):
  // it is answered on the connection's event loop instead of a worker. Literal paths only.
  void GetOnLoop(const std::string& pattern, Handler handler);
  void Post(const std::string& pattern, Handler handler);
  void Delete(const std::string& pattern, Handler handler);
  void set_pre_routing_handler(PreRoutingHandler handler);
  void set_error_handler(ErrorHandler handler);
  void set_exception_handler(ExceptionHandler handler);

  // Binds to a free port of `host`; answers it, or -1.
  int bind_to_any_port(const std::string& host);
  // Binds to `port` of `host`; false when it is taken.
  bool bind_to_port(const std::string& host, std::uint16_t port);
  // Serves until stop(); false when nothing was bound.
  bool listen_after_bind();
  bool is_running() const;
  // Closes the listener and every open connection, waits for the handlers under way, and makes
  // listen_after_bind return. Safe from any thread, also before the listening has begun.
  void stop();

  // What the routes answer for `req`, with the pre-routing, error and exception handlers applied;
  // the server calls it on a worker for each request.
  void handle(const httplib::Request& req, httplib::Response& res) const;
  // Whether `req` goes to a route registered with GetOnLoop.
  bool answers_on_loop(const httplib::Request& req) const;
  // The answer to a request the server refuses by itself (`status` 400, 408, 413 or 431), made by
  // the error handler.
  void refuse(const httplib::Request& req, int status, httplib::Response& res) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
