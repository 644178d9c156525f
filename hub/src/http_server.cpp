/*
 * Serves HTTP on one Asio event loop. The acceptor takes sockets with accept4 and checks them
 * against the shared Core's connection caps. Each Connection then parses a request with a Beast
 * parser straight into an httplib::Request and passes it to HttpServer::handle, either on the loop
 * or on the Workers pool. The answer is written on the loop, and the connection then either reads
 * its next request or lingers and closes. The expected order of calls is: construct, register
 * routes and handlers, bind, then listen_after_bind, which blocks until stop() is called from any
 * thread. The destructor lets the last pending operations finish before the loop is destroyed.
 */
#include "http_server.h"

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Every route keeps both its pattern text and its compiled regex. A literal pattern is compared
// for equality, and the regex is used otherwise; on_loop is set only by GetOnLoop.
struct Route {
  std::string method;  // GET, POST or DELETE
  std::string pattern;
  bool literal = false;
  std::regex regex;
  HttpServer::Handler handler;
  bool on_loop = false;
};

// A pattern is literal when it has no regex metacharacters. "/api/status" is literal, while
// "/api/backup/(\\d+)" is not; '-' and '/' do not count as metacharacters.
bool is_literal(const std::string& pattern) {
  return pattern.find_first_of(R"(.[]{}()*+?^$|\)") == std::string::npos;
}

// Returns -1 for any character that is not a hex digit, which decoded_path uses to keep a
// malformed escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target with its %XX escapes decoded; a malformed escape stays as sent.
std::string decoded_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // Needs two characters after the '%'. "/a%2Fb" becomes "/a/b", so routes match on the decoded
    // slash; "/a%2" and "/a%zz" stay as sent.
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_digit(path[i + 1]);
      int lo = hex_digit(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

// Beast's parser, filling cpp-httplib's request record directly. The header count is checked as
// each field arrives, so a head of many small lines is refused before it is stored.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  // Beast's header_limit bounds the head in bytes and its body_limit makes an oversized body fail
  // with body_limit, which becomes 413. body_cap_ only bounds the reservation.
  explicit RequestParser(const ServerLimits& limits) : max_fields_(limits.max_header_count) {
    header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
    body_limit(static_cast<std::uint64_t>(limits.max_body_bytes));
    body_cap_ = limits.max_body_bytes;
  }

  httplib::Request request;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    // The version text is HTTP/1.0 only for version 10; every other version is recorded as
    // HTTP/1.1. The path is the target up to '?', then decoded.
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    request.version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    std::string_view t(target.data(), target.size());
    request.path = decoded_path(t.substr(0, t.find('?')));
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    // With max_header_count 64, the 65th field sets header_limit before it is stored, and
    // on_request answers it with 431.
    if (++fields_ > max_fields_) {
      ec = bhttp::error::header_limit;
      return;
    }
    request.headers.emplace(std::string(name.data(), name.size()),
                            std::string(value.data(), value.size()));
  }

  void on_header_impl(beast::error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // A Content-Length that claims more than the cap reserves at most max_body_bytes; the body
    // limit still refuses the oversized body.
    if (length)
      request.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, body_cap_)));
  }

  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    // Chunked bodies are appended the same way, and Beast's body limit applies to their total.
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(beast::error_code&) override {}

  std::size_t max_fields_;
  std::size_t fields_ = 0;
  std::size_t body_cap_ = 0;
};

// The handlers' workers: a worker is added whenever every one is busy, up to the cap, and an idle
// one ends after a while, so that a handler that takes minutes (a backup) never makes a status
// call wait and an idle hub keeps few threads.
class Workers {
 public:
  // A maximum of 0 becomes 1, so a submitted job always has a thread that can run it.
  explicit Workers(std::size_t max) : max_(max == 0 ? 1 : max) {}
  ~Workers() { close(); }

  void submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // A thread is started only when the queue holds more jobs than there are idle workers. For
    // example, with 0 idle workers and 1 queued job, a thread starts unless max_ is reached, in
    // which case the job waits. Threads are detached, so close counts them down instead of joining
    // them.
    if (queue_.size() > idle_ && threads_ < max_) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    } else {
      wake_.notify_one();
    }
  }

  // Waits for the jobs queued and under way, then for every worker to end.
  void close() {
    // Idle workers wake and exit once the queue is empty, while queued jobs still run first. The
    // wait returns only when threads_ reaches zero.
    std::unique_lock lock(mutex_);
    closing_ = true;
    wake_.notify_all();
    ended_.wait(lock, [this] { return threads_ == 0; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        if (closing_) break;
        ++idle_;
        // A worker that gets no job within 30 seconds ends. idle_ is counted only around the wait,
        // so submit knows whether a waiting worker will pick up the job.
        bool work = wake_.wait_for(lock, 30s, [this] { return !queue_.empty() || closing_; });
        --idle_;
        if (!work) break;
        continue;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      // The mutex is released while the job runs, so submit and the other workers can proceed.
      lock.unlock();
      job();
      // Destroys the job's captures (such as a Connection's shared_ptr) before the mutex is taken
      // again, rather than at the end of the iteration with the lock held.
      job = nullptr;
      lock.lock();
    }
    // Counted down under the lock, and ended_ is notified so close can return.
    --threads_;
    ended_.notify_all();
  }

  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

class Connection;

// What the connections of one server share: the limits, the count of open connections per peer
// and overall, and the way to close them all.
struct Core {
  // server and workers are set by the HttpServer constructor. Core is shared by the Impl and by
  // every Connection, so it outlives the last connection.
  const HttpServer* server = nullptr;
  ServerLimits limits;
  Workers* workers = nullptr;
  std::mutex mutex;
  bool closing = false;
  std::size_t total = 0;
  std::unordered_map<std::string, std::size_t> per_peer;
  // Weak pointers let close_everything reach live connections without keeping them alive. The key
  // is the raw pointer so ~Connection can erase its entry once weak_from_this no longer locks.
  std::unordered_map<Connection*, std::weak_ptr<Connection>> open;

  // With a per-peer cap of 2, a third connection from the same address is refused. A refusal at
  // the total cap creates no map entry.
  bool admit(const std::string& peer) {
    std::lock_guard lock(mutex);
    if (closing || total >= limits.max_connections) return false;
    std::size_t& mine = per_peer[peer];
    if (mine >= limits.max_connections_per_peer) return false;
    ++mine;
    ++total;
    return true;
  }

  // Undoes admit. A peer's entry is erased when it reaches zero, so the map does not grow with
  // every address ever seen.
  void forget(Connection* connection, const std::string& peer) {
    std::lock_guard lock(mutex);
    open.erase(connection);
    --total;
    auto it = per_peer.find(peer);
    if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The read buffer's maximum size is the head limit plus 64 KiB; a head that overflows it fails
  // with buffer_overflow and is answered with 431.
  Connection(tcp::socket socket, std::shared_ptr<Core> core, std::string peer)
      : stream_(std::move(socket)),
        core_(std::move(core)),
        peer_(std::move(peer)),
        buffer_(core_->limits.max_head_bytes + 64 * 1024) {}

  // Runs when the last shared_ptr goes, which may be in a worker's finished job or in a completed
  // loop operation.
  ~Connection() { core_->forget(this, peer_); }

  void start() {
    {
      std::lock_guard lock(core_->mutex);
      // Registered before the first read so close_everything can find it; weak_from_this requires
      // that the connection is already owned by a shared_ptr.
      core_->open.emplace(this, weak_from_this());
    }
    read_request();
  }

  // On the event loop's one thread, or while the loop does not run.
  void close() { close_now(); }

 private:
  void read_request() {
    // Each request gets a fresh parser, which replaces the previous request record. The first
    // request has the full request deadline, and later ones have the keep-alive deadline.
    parser_.emplace(core_->limits);
    stream_.expires_after(first_ ? core_->limits.request_deadline
                                 : core_->limits.keep_alive_deadline);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
  }

  void on_request(beast::error_code ec) {
    if (!ec) {
      serve();
      return;
    }
    // A head beyond its byte or field limits is answered with 431, and a body beyond its limit
    // with 413.
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      refuse(431);
    } else if (ec == bhttp::error::body_limit) {
      refuse(413);
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      refuse(400);
    } else {
      // The client left, went quiet past its deadline, or the server is closing.
      close_now();
    }
  }

  void serve() {
    auto self = shared_from_this();
    if (core_->server->answers_on_loop(parser_->request)) {
      // A quick answer: two hand-offs to a worker and back would cost more than the answer.
      httplib::Response res;
      core_->server->handle(parser_->request, res);
      send(res, parser_->keep_alive());
      return;
    }
    // The captured self keeps the connection alive while the handler runs. The answer is posted
    // back to the socket's strand so that send and the write run on the loop.
    core_->workers->submit([self] {
      auto res = std::make_shared<httplib::Response>();
      self->core_->server->handle(self->parser_->request, *res);
      net::post(self->stream_.get_executor(), [self, res] {
        bool keep = self->parser_->keep_alive();
        self->send(*res, keep);
      });
    });
  }

  void refuse(int status) {
    httplib::Response res;
    // A refused request never keeps its connection alive, so the connection lingers after the
    // answer and then closes.
    core_->server->refuse(parser_->request, status, res);
    send(res, false);
  }

  void send(httplib::Response& res, bool keep_alive) {
    {
      std::lock_guard lock(core_->mutex);
      // Once the server is closing, every answer asks the client to close.
      if (core_->closing) keep_alive = false;
    }
    bool head = parser_->request.method == "HEAD";
    answer_ = {};
    answer_.version(parser_->request.version == "HTTP/1.0" ? 10 : 11);
    // A status of zero or below is sent as 500.
    answer_.result(static_cast<unsigned>(res.status > 0 ? res.status : 500));
    for (const auto& [name, value] : res.headers) answer_.insert(name, value);
    answer_.keep_alive(keep_alive);
    std::size_t length = res.body.size();
    // A HEAD answer has no body, but its Content-Length is still the length of the body the GET
    // handler produced.
    if (!head) answer_.body() = std::move(res.body);
    // No Content-Length is set for 1xx, 204 or 304 answers.
    if (res.status != 204 && res.status != 304 && res.status >= 200) answer_.content_length(length);
    keep_alive_ = keep_alive;
    stream_.expires_after(core_->limits.write_deadline);
    bhttp::async_write(
        stream_, answer_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_sent(ec); });
  }

  void on_sent(beast::error_code ec) {
    if (ec) {
      close_now();
      return;
    }
    // The next read uses keep_alive_deadline because first_ is now false.
    if (keep_alive_) {
      first_ = false;
      read_request();
      return;
    }
    linger();
  }

  // A client refused mid-request may still be sending: closing with its bytes unread would reset
  // the connection and could lose the answer before it reads it. The rest is read and dropped for
  // a short while, into a fixed buffer.
  void linger() {
    beast::error_code ignored;
    // Shutting down the send side tells the client the answer is complete, while its remaining
    // bytes are read for up to 2 seconds.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(2s);
    drain();
  }

  void drain() {
    // Reads into scratch_ until an error: end of stream, the 2-second expiry or a close. Then the
    // connection is closed.
    stream_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) {
                                self->close_now();
                              } else {
                                self->drain();
                              }
                            });
  }

  // Errors are ignored. Closing cancels the pending operations, whose handlers then complete with
  // errors and release the connection.
  void close_now() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Core> core_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  bhttp::response<bhttp::string_body> answer_;
  bool first_ = true;
  bool keep_alive_ = false;
  std::array<char, 16 * 1024> scratch_{};
};

}  // namespace

struct HttpServer::Impl {
  explicit Impl(ServerLimits l) : limits(l), workers(l.max_workers) {}

  ServerLimits limits;
  std::vector<Route> routes;
  PreRoutingHandler pre_routing;
  ErrorHandler on_error;
  ExceptionHandler on_exception;

  Workers workers;
  // A concurrency hint of one, matching the single thread that runs the loop in listen_after_bind.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
  std::shared_ptr<Core> core = std::make_shared<Core>();
  std::mutex state_mutex;
  bool bound = false;
  bool stop_requested = false;
  // Atomic because is_running may be called from other threads while the loop runs.
  std::atomic<bool> running{false};

  // make_address accepts only a numeric address, so a name such as "localhost" fails here. The
  // listener is made close-on-exec, and it is set non-blocking because accept_ready calls accept4
  // until EAGAIN.
  bool bind(const std::string& host, std::uint16_t port) {
    beast::error_code ec;
    auto address = net::ip::make_address(host, ec);
    if (ec) return false;
    tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return false;
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // Reuse of a port in TIME_WAIT, but never a second listener on a port another program holds.
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor.close(ignored);
      return false;
    }
    bound = true;
    return true;
  }

  void accept_next() {
    // Waits for readiness instead of calling async_accept, so that accept4 can set close-on-exec
    // and non-blocking in the same call.
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      if (ec) return;  // closed
      accept_ready();
    });
  }

  // Takes every connection waiting, each with close-on-exec set as it is made, so that no child
  // started meanwhile inherits it.
  void accept_ready() {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // An interrupted call or a connection aborted before it was taken is retried at once.
        // EAGAIN means the queue is empty.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Out of descriptors or memory: the waiting connections stay queued in the kernel
        // until some close.
        retry.expires_after(100ms);
        retry.async_wait([this](beast::error_code ec) {
          if (!ec) accept_next();
        });
        return;
      }
      adopt(fd, peer);
    }
    accept_next();
  }

  void adopt(int fd, const sockaddr_storage& peer) {
    std::string peer_name;
    char text[INET6_ADDRSTRLEN] = {};
    // Only IPv4 and IPv6 peers get a name; any other family gives "", and all such peers share one
    // per-peer count.
    if (peer.ss_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    peer_name = text;
    if (!core->admit(peer_name)) {
      // Refused at once: a connection beyond the caps is never queued.
      ::close(fd);
      return;
    }
    // Each socket gets its own strand of the single io_context, so each connection's operations
    // are serialized.
    tcp::socket socket(net::make_strand(io));
    beast::error_code ec;
    socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    // The counts taken by admit are undone by hand, because no Connection exists whose destructor
    // would call forget.
    if (ec) {
      ::close(fd);
      std::lock_guard lock(core->mutex);
      --core->total;
      if (--core->per_peer[peer_name] == 0) core->per_peer.erase(peer_name);
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket), core, std::move(peer_name));
    connection->start();
  }

  // Closing the acceptor ends the pending accept_next wait with an error, and cancelling stops the
  // retry. The shared_ptrs are taken under the lock but closed and released after it, so a
  // ~Connection that runs then can take the mutex in forget.
  void close_everything() {
    beast::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(core->mutex);
      core->closing = true;
      for (auto& [raw, weak] : core->open) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) c->close();
  }
};

// Ties the shared Core to this server, its limits and its worker pool before any connection can
// exist.
HttpServer::HttpServer(ServerLimits limits) : impl_(std::make_unique<Impl>(limits)) {
  impl_->core->server = this;
  impl_->core->limits = limits;
  impl_->core->workers = &impl_->workers;
}

HttpServer::~HttpServer() {
  stop();
  // Handlers under way finish their work (none waits for a client); their answers are dropped.
  impl_->workers.close();
  // The connections' last operations, all ended by the closing, release them before the loop
  // goes.
  impl_->io.restart();
  // poll runs every ready handler and repeats until none is left, so each completion drops its
  // shared_ptr while the io_context still exists.
  while (impl_->io.poll() > 0) {
  }
}

// Every pattern is compiled as a regex, even a literal one, so an invalid pattern throws
// std::regex_error here.
void HttpServer::Get(const std::string& pattern, Handler handler) {
  impl_->routes.push_back(
      {"GET", pattern, is_literal(pattern), std::regex(pattern), std::move(handler)});
}

void HttpServer::GetOnLoop(const std::string& pattern, Handler handler) {
  impl_->routes.push_back(
      {"GET", pattern, is_literal(pattern), std::regex(pattern), std::move(handler), true});
}

// Only literal GET routes are considered, and the first one whose pattern equals the path decides.
// A path served by a regex route always goes to a worker.
bool HttpServer::answers_on_loop(const httplib::Request& req) const {
  if (req.method != "GET" && req.method != "HEAD") return false;
  for (const auto& route : impl_->routes) {
    if (route.method != "GET" || !route.literal) continue;
    if (route.pattern == req.path) return route.on_loop;
  }
  return false;
}

void HttpServer::Post(const std::string& pattern, Handler handler) {
  impl_->routes.push_back(
      {"POST", pattern, is_literal(pattern), std::regex(pattern), std::move(handler)});
}

void HttpServer::Delete(const std::string& pattern, Handler handler) {
  impl_->routes.push_back(
      {"DELETE", pattern, is_literal(pattern), std::regex(pattern), std::move(handler)});
}

void HttpServer::set_pre_routing_handler(PreRoutingHandler handler) {
  impl_->pre_routing = std::move(handler);
}

void HttpServer::set_error_handler(ErrorHandler handler) {
  impl_->on_error = std::move(handler);
}

void HttpServer::set_exception_handler(ExceptionHandler handler) {
  impl_->on_exception = std::move(handler);
}

// Port 0 lets the system pick a free port, which is read back from the acceptor.
int HttpServer::bind_to_any_port(const std::string& host) {
  if (!impl_->bind(host, 0)) return -1;
  return impl_->acceptor.local_endpoint().port();
}

bool HttpServer::bind_to_port(const std::string& host, std::uint16_t port) {
  return impl_->bind(host, port);
}

// Under state_mutex together with stop, so a stop that comes first makes this return false.
// stop_requested is never cleared, so a stopped server cannot listen again.
bool HttpServer::listen_after_bind() {
  {
    std::lock_guard lock(impl_->state_mutex);
    if (!impl_->bound || impl_->stop_requested) return false;
    impl_->running = true;
  }
  impl_->accept_next();
  // Blocks until stop's posted job calls io.stop.
  impl_->io.run();
  impl_->running = false;
  return true;
}

bool HttpServer::is_running() const {
  return impl_->running;
}

// Repeated calls return at once. Before the loop runs, the closing is done on the calling thread;
// while it runs, the closing is posted so it happens on the loop's thread, as Connection::close
// requires.
void HttpServer::stop() {
  std::lock_guard lock(impl_->state_mutex);
  if (impl_->stop_requested) return;
  impl_->stop_requested = true;
  if (!impl_->running) {
    impl_->close_everything();
    return;
  }
  Impl* impl = impl_.get();
  net::post(impl->io, [impl] {
    impl->close_everything();
    // Answers still being written and connections lingering are dropped with the loop.
    impl->io.stop();
  });
}

void HttpServer::handle(const httplib::Request& req, httplib::Response& res) const {
  // -1 marks a status no one has set; a route handler that leaves it gets 200.
  res.status = -1;
  try {
    bool answered = impl_->pre_routing && impl_->pre_routing(req, res);
    if (!answered) {
      // HEAD is matched against the GET routes; the ternary yields a temporary whose life the
      // const reference extends.
      const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
      const Route* found = nullptr;
      // Routes are tried in registration order, and the first match wins.
      for (const auto& route : impl_->routes) {
        if (route.method != method) continue;
        if (route.literal ? route.pattern == req.path : std::regex_match(req.path, route.regex)) {
          found = &route;
          break;
        }
      }
      if (found == nullptr) {
        res.status = 404;
      } else {
        found->handler(req, res);
        if (res.status == -1) res.status = 200;
      }
    }
  } catch (...) {
    // The response is reset, so headers set before the throw (the CORS ones included) are dropped;
    // the exception handler then sees a plain 500.
    res = httplib::Response();
    res.status = 500;
    if (impl_->on_exception) impl_->on_exception(req, res, std::current_exception());
  }
  if (res.status == -1) res.status = 200;
  // The error handler sees every status of 400 or above, the 404 for an unmatched path included.
  if (res.status >= 400 && impl_->on_error) impl_->on_error(req, res);
}

// The status is set first, so the error handler can write the body that matches it.
void HttpServer::refuse(const httplib::Request& req, int status, httplib::Response& res) const {
  res.status = status;
  if (impl_->on_error) impl_->on_error(req, res);
}
