#include "http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

// Beast speaks std::string_view like the rest of the gateway.
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>

#include "util/log.h"
#include "util/thread.h"

namespace kovan::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr const char* kTarget = "kovan";
// After a reply that ends its connection, the gateway stops sending but reads
// (and drops) what the client still sends for a moment, so that unread input
// does not turn the close into a reset that destroys the reply.
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kAcceptRetry{100};
// How long a thread waits for the I/O thread to carry out a step it asked
// for, beyond that step's own time-out.
constexpr std::chrono::seconds kHandOffMargin{2};
constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

template <class Fields>
bool expects_continue(const bhttp::request<bhttp::string_body, Fields>& req) {
  for (const auto& f : req) {
    if (f.name() == bhttp::field::expect && beast::iequals(f.value(), "100-continue")) return true;
  }
  return false;
}

}  // namespace

class Connection;

class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  Impl(ServerOptions options, net::SocketAddress local)
      : options(std::move(options)), local(local), acceptor(ioc), retry(ioc), work(ioc.get_executor()) {}

  void start_accepting() {
    acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (ec) return;  // closed by unblock
      self->accept_ready();
    });
  }

  void accept_ready();
  void admit(int fd, const sockaddr_storage& addr, socklen_t len);
  void remove(Connection* conn);
  void enqueue(Request request);
  void unblock();
  void shutdown_on_io_thread();

  // Posts `fn` to the I/O thread unless the server is stopping; false then.
  template <class F>
  bool post_unless_stopped(F&& fn) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    asio::post(ioc, std::forward<F>(fn));
    return true;
  }

  const ServerOptions options;
  const net::SocketAddress local;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::list<std::shared_ptr<Connection>> connections;  // I/O thread only
  std::atomic<size_t> open_count{0};
  std::atomic<std::thread::id> io_thread{};

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Request> queue;
  bool stopped = false;
};

// One accepted connection: reads a request, queues it, waits for the serving
// thread's reply, writes it, and reads the next one. Lives on the I/O thread;
// the serving thread reaches it only through posts.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State : uint8_t { Waiting, Queued, Closed };

  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket, std::optional<net::SocketAddress> peer)
      : server_(std::move(server)),
        stream_(std::move(socket)),
        buffer_(server_->options.max_header_bytes + 64 * 1024),
        peer_(std::move(peer)) {}

  State state() const { return state_; }
  std::chrono::steady_clock::time_point waiting_since() const { return waiting_since_; }
  std::list<std::shared_ptr<Connection>>::iterator slot;

  void read_request();
  void close();
  void send_continue();
  void read_pending_body(std::shared_ptr<std::promise<std::string>> done);
  void write_response(Response response, std::shared_ptr<std::promise<bool>> done);

  bool has_complete_body() const { return body_complete_; }
  std::string take_body() { return std::move(parser_->get().body()); }

 private:
  void on_header(const error_code& ec);
  void on_body(const error_code& ec);
  void hand_over();
  void refuse(unsigned status, std::string_view text);
  void finish_write(const error_code& ec, bool keep_alive, const std::shared_ptr<std::promise<bool>>& done);
  void linger_close();
  void linger_read();

  std::shared_ptr<Server::Impl> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<net::SocketAddress> peer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  State state_ = State::Waiting;
  std::chrono::steady_clock::time_point waiting_since_ = std::chrono::steady_clock::now();
  bool body_complete_ = false;  // the queued request's body is all read
  bool body_reading_ = false;   // a body read after "100 Continue" is under way
  bool continue_sent_ = false;
  bool close_after_ = false;
  bool body_too_large_ = false;  // a body read after "100 Continue" went over the cap
  bool head_ = false;
  size_t lingered_ = 0;
  std::array<char, 16 * 1024> scratch_{};
};

// The serving thread's side of one queued request.
class ConnectionExchange final : public Exchange {
 public:
  ConnectionExchange(std::shared_ptr<Server::Impl> server, std::shared_ptr<Connection> conn)
      : server_(std::move(server)), conn_(std::move(conn)) {}
  ~ConnectionExchange() override {
    // A request dropped without a reply would hold its connection for ever.
    if (!sent_) server_->post_unless_stopped([c = conn_] { c->close(); });
  }

  void set_body(std::string body) { body_ = std::move(body); }

  void wipe_body() override {
    if (body_) wipe(*body_);
  }

  void send_continue() override {
    if (body_) return;  // the body is in already: nothing waits for the interim reply
    server_->post_unless_stopped([c = conn_] { c->send_continue(); });
  }

  std::string read_body(size_t limit) override {
    if (!body_) {
      auto done = std::make_shared<std::promise<std::string>>();
      auto result = done->get_future();
      if (!server_->post_unless_stopped([c = conn_, done] { c->read_pending_body(done); })) {
        body_.emplace();
      } else if (result.wait_for(server_->options.continue_body_timeout + kHandOffMargin) ==
                 std::future_status::ready) {
        try {
          body_ = result.get();
        } catch (const std::future_error&) {
          body_.emplace();
        }
      } else {
        body_.emplace();
      }
    }
    return body_->size() <= limit ? *body_ : body_->substr(0, limit);
  }

  void send(Response response) override {
    if (sent_) return;
    sent_ = true;
    auto done = std::make_shared<std::promise<bool>>();
    sent_result_ = done->get_future();
    if (!server_->post_unless_stopped(
            [c = conn_, r = std::move(response), done]() mutable { c->write_response(std::move(r), done); })) {
      done->set_value(false);
    }
  }

  bool wait_sent(std::chrono::milliseconds timeout) override {
    if (!sent_result_.valid()) return false;
    if (sent_result_.wait_for(timeout) != std::future_status::ready) return false;
    try {
      return sent_result_.get();
    } catch (const std::future_error&) {
      return false;
    }
  }

 private:
  std::shared_ptr<Server::Impl> server_;
  std::shared_ptr<Connection> conn_;
  std::optional<std::string> body_;
  bool sent_ = false;
  std::future<bool> sent_result_;
};

// ---- Connection ----------------------------------------------------------

void Connection::read_request() {
  state_ = State::Waiting;
  waiting_since_ = std::chrono::steady_clock::now();
  body_complete_ = body_reading_ = continue_sent_ = close_after_ = body_too_large_ = head_ = false;
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(server_->options.max_header_bytes));
  parser_->body_limit(server_->options.max_body);
  stream_.expires_after(server_->options.request_timeout);
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](const error_code& ec, size_t) { self->on_header(ec); });
}

void Connection::on_header(const error_code& ec) {
  if (state_ == State::Closed) return;
  if (ec == bhttp::error::header_limit || ec == beast::http::error::buffer_overflow) {
    // The start line is consumed as soon as it is whole; a limit hit before
    // that is a request line too long.
    if (parser_->get().target().empty()) {
      refuse(414, "request line too long");
    } else {
      refuse(431, "request header fields too large");
    }
    return;
  }
  if (ec == bhttp::error::body_limit) {
    refuse(413, "request body too large");
    return;
  }
  if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
      ec == asio::error::eof || ec == asio::error::connection_reset) {
    close();
    return;
  }
  if (ec) {
    refuse(400, "bad request");
    return;
  }
  const auto& req = parser_->get();
  if (req.method_string().size() + 1 + req.target().size() + 9 > server_->options.max_request_line) {
    refuse(414, "request line too long");
    return;
  }
  head_ = req.method() == bhttp::verb::head;
  if (parser_->is_done()) {
    body_complete_ = true;
    hand_over();
    return;
  }
  if (expects_continue(req)) {
    // The client waits for the interim reply; the serving thread decides.
    hand_over();
    return;
  }
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](const error_code& ec, size_t) { self->on_body(ec); });
}

void Connection::on_body(const error_code& ec) {
  if (state_ == State::Closed) return;
  if (ec == bhttp::error::body_limit) {
    refuse(413, "request body too large");
    return;
  }
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message || ec == asio::error::eof || ec == asio::error::connection_reset) {
    close();
    return;
  }
  if (ec) {
    refuse(400, "bad request");
    return;
  }
  body_complete_ = true;
  hand_over();
}

void Connection::hand_over() {
  state_ = State::Queued;
  stream_.expires_never();
  const auto& req = parser_->get();
  std::vector<Header> headers;
  for (const auto& f : req) headers.push_back({std::string(f.name_string()), std::string(f.value())});
  auto exchange = std::make_shared<ConnectionExchange>(server_, shared_from_this());
  if (body_complete_) exchange->set_body(take_body());
  Request request(method_of(req.method_string()), std::string(req.method_string()), std::string(req.target()),
                  std::move(headers), peer_, expects_continue(req), std::move(exchange));
  server_->enqueue(std::move(request));
}

void Connection::send_continue() {
  if (state_ == State::Closed || continue_sent_ || body_complete_) return;
  continue_sent_ = true;
  // A write of its own; the body read that follows may run beside it.
  asio::async_write(stream_.socket(), asio::buffer(kContinueLine.data(), kContinueLine.size()),
                    [self = shared_from_this()](const error_code&, size_t) {});
}

void Connection::read_pending_body(std::shared_ptr<std::promise<std::string>> done) {
  if (state_ == State::Closed || body_complete_) {
    done->set_value(body_complete_ ? take_body() : std::string());
    return;
  }
  body_reading_ = true;
  stream_.expires_after(server_->options.continue_body_timeout);
  bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this(), done](const error_code& ec, size_t) {
    self->body_reading_ = false;
    self->stream_.expires_never();
    if (ec) self->close_after_ = true;  // the rest of the body is unknown: the reply ends the connection
    if (!ec) self->body_complete_ = true;
    // A chunked body gives its size only as it arrives: over the cap, the
    // handler gets no body (not a cut one) and the client the facility's 413.
    if (ec == bhttp::error::body_limit) self->body_too_large_ = true;
    done->set_value(self->state_ == State::Closed || self->body_too_large_ ? std::string() : self->take_body());
  });
}

void Connection::write_response(Response response, std::shared_ptr<std::promise<bool>> done) {
  if (state_ == State::Closed || body_too_large_) {
    if (response.secret) wipe(response.body);
    done->set_value(false);
    if (body_too_large_ && state_ != State::Closed) refuse(413, "request body too large");
    return;
  }
  const auto& req = parser_->get();
  // A body nobody read may still be on its way; its bytes cannot be told
  // from the next request's.
  const bool keep_alive = req.keep_alive() && !close_after_ && body_complete_ && !body_reading_;
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
  res->version(11);
  res->result(response.status);
  for (auto& h : response.headers) res->insert(h.name, h.value);
  res->body() = std::move(response.body);
  res->keep_alive(keep_alive);
  res->prepare_payload();
  stream_.expires_after(server_->options.write_timeout);
  auto on_written = [self = shared_from_this(), res, keep_alive, done, secret = response.secret](const error_code& ec,
                                                                                                 size_t) {
    // The reply held a secret: it is not kept once it is on the wire (or
    // could not be sent).
    if (secret) wipe(res->body());
    self->finish_write(ec, keep_alive, done);
  };
  if (head_) {
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
    bhttp::async_write_header(stream_, *sr,
                              [sr, on_written](const error_code& ec, size_t n) mutable { on_written(ec, n); });
  } else {
    bhttp::async_write(stream_, *res, std::move(on_written));
  }
}

void Connection::finish_write(const error_code& ec, bool keep_alive, const std::shared_ptr<std::promise<bool>>& done) {
  done->set_value(!ec);
  if (state_ == State::Closed) return;
  if (ec) {
    close();
  } else if (keep_alive) {
    read_request();
  } else {
    linger_close();
  }
}

void Connection::refuse(unsigned status, std::string_view text) {
  state_ = State::Queued;  // answered by the facility; not a candidate for eviction any more
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
  res->version(11);
  res->result(status);
  res->set(bhttp::field::content_type, "text/plain; charset=UTF-8");
  for (const auto& h : server_->options.refusal_headers) res->insert(h.name, h.value);
  res->body() = std::string(text);
  res->keep_alive(false);
  res->prepare_payload();
  stream_.expires_after(server_->options.write_timeout);
  bhttp::async_write(stream_, *res, [self = shared_from_this(), res](const error_code& ec, size_t) {
    if (ec) {
      self->close();
    } else {
      self->linger_close();
    }
  });
}

void Connection::linger_close() {
  if (state_ == State::Closed) return;
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  lingered_ = 0;
  stream_.expires_after(kLingerTime);
  linger_read();
}

void Connection::linger_read() {
  stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](const error_code& ec, size_t n) {
    self->lingered_ += n;
    if (ec || self->lingered_ > kLingerBytes) {
      self->close();
    } else {
      self->linger_read();
    }
  });
}

void Connection::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  error_code ignored;
  stream_.socket().close(ignored);
  server_->remove(this);
}

// ---- Server::Impl --------------------------------------------------------

void Server::Impl::accept_ready() {
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd =
        ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      admit(fd, addr, len);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    // Out of descriptors or memory: try again shortly instead of spinning.
    KLOG_DEBUG(kTarget, "HTTP accept failed: {}", IoError::os(err).display());
    retry.expires_after(kAcceptRetry);
    retry.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->start_accepting();
    });
    return;
  }
  start_accepting();
}

void Server::Impl::admit(int fd, const sockaddr_storage& addr, socklen_t len) {
  net::OwnedFd owned(fd);
  if (connections.size() >= options.max_connections) {
    // Make room by closing the connection that has waited longest for its
    // next request; without one, the newcomer goes.
    std::shared_ptr<Connection> oldest;
    for (const auto& c : connections) {
      if (c->state() == Connection::State::Waiting && (!oldest || c->waiting_since() < oldest->waiting_since())) {
        oldest = c;
      }
    }
    if (!oldest) return;
    oldest->close();
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  net::SocketAddress peer;
  std::memcpy(&peer.storage, &addr, std::min<size_t>(len, sizeof peer.storage));
  peer.len = len;
  const bool v6 = local.family() == AF_INET6;
  tcp::socket socket(ioc);
  error_code ec;
  socket.assign(v6 ? tcp::v6() : tcp::v4(), owned.get(), ec);
  if (ec) return;
  owned.release();
  std::optional<net::SocketAddress> known;
  if (peer.family() == AF_INET || peer.family() == AF_INET6) known = net::unmap_v4_mapped(peer);
  auto conn = std::make_shared<Connection>(shared_from_this(), std::move(socket), known);
  connections.push_front(conn);
  conn->slot = connections.begin();
  open_count.store(connections.size(), std::memory_order_relaxed);
  conn->read_request();
}

void Server::Impl::remove(Connection* conn) {
  // Keep the connection alive to the end of this call: the caller is one of
  // its own members.
  auto keep = *conn->slot;
  connections.erase(conn->slot);
  conn->slot = connections.end();
  open_count.store(connections.size(), std::memory_order_relaxed);
}

void Server::Impl::enqueue(Request request) {
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    queue.push_back(std::move(request));
  }
  cv.notify_one();
}

void Server::Impl::shutdown_on_io_thread() {
  error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  // close() erases the connection from the list.
  while (!connections.empty()) {
    auto c = connections.front();
    c->close();
  }
  work.reset();
}

void Server::Impl::unblock() {
  std::deque<Request> dropped;  // destroyed after the lock is released: their exchanges post
  std::unique_lock lock(mu);
  if (stopped) return;
  stopped = true;
  dropped.swap(queue);
  if (io_thread.load() == std::this_thread::get_id()) {
    lock.unlock();
    cv.notify_all();
    shutdown_on_io_thread();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  asio::post(ioc, [self = shared_from_this(), done] {
    self->shutdown_on_io_thread();
    done->set_value();
  });
  lock.unlock();
  cv.notify_all();
  // Only once the listening socket is closed may the caller bind its port
  // again.
  closed.wait_for(kHandOffMargin + std::chrono::seconds(3));
}

// ---- Server --------------------------------------------------------------

// What the copies of a `Server` share; the last one to go stops the server.
struct Server::Handle {
  explicit Handle(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { impl->unblock(); }
  const std::shared_ptr<Impl> impl;
};

Result<Server, std::string> Server::start(net::OwnedFd listener, ServerOptions options) {
  auto local = net::local_address(listener.get());
  if (!local) return Err(local.error().display());
  if (auto r = net::set_nonblocking(listener.get(), true); !r) return Err(r.error().display());
  auto impl = std::make_shared<Impl>(std::move(options), *local);
  error_code ec;
  impl->acceptor.assign(local->family() == AF_INET6 ? tcp::v6() : tcp::v4(), listener.get(), ec);
  if (ec) return Err(ec.message());
  listener.release();
  impl->start_accepting();
  auto err = try_spawn_named(impl->options.thread_name, [impl] {
    impl->io_thread.store(std::this_thread::get_id());
    impl->ioc.run();
  });
  if (err) {
    // Run the aborted accept wait here, so that nothing keeps the server.
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->work.reset();
    impl->ioc.run();
    return Err(std::move(*err));
  }
  return Server(std::make_shared<Handle>(impl));
}

std::optional<Request> Server::receive() {
  Impl& impl = *handle_->impl;
  std::unique_lock lock(impl.mu);
  impl.cv.wait(lock, [&] { return impl.stopped || !impl.queue.empty(); });
  if (impl.stopped) return std::nullopt;
  Request r = std::move(impl.queue.front());
  impl.queue.pop_front();
  return r;
}

void Server::unblock() { handle_->impl->unblock(); }

const net::SocketAddress& Server::local_address() const { return handle_->impl->local; }

size_t Server::open_connections() const { return handle_->impl->open_count.load(std::memory_order_relaxed); }

}  // namespace kovan::http
