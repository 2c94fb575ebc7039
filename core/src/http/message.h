// One HTTP/1.1 request as the server facility hands it to a serving thread,
// and the reply that thread builds for it.
//
// A `Request` carries what a router needs and a stock server would hide: the
// method as sent (any token), the raw target, every header in the order
// received (empty values kept, names as written), the peer's address (an
// IPv4 client that reached a dual-stack listener is reported as IPv4) and a
// body that is read only when asked for, so that the interim "100 Continue"
// goes out only to a client whose body is wanted.
//
// The connection side sits behind `Exchange`, so tests build requests from
// plain values (`make_test_request`) and routers run without sockets.
//
// Thread-safety: a `Request` belongs to the one thread that received it.
// `Response` is a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket.h"

namespace kovan::http {

enum class Method : uint8_t { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch, Other };

// The method of a request line's method token (case-sensitive, as HTTP
// methods are); anything else is Other.
Method method_of(std::string_view token);

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// A reply: status, headers in the order they go out, and the body. The
// facility adds Content-Length (and "Connection: close" when it closes).
struct Response {
  uint16_t status = 200;
  std::vector<Header> headers;
  std::string body;
  // The body holds a secret (a wallet backup): whoever holds it last wipes
  // its bytes before freeing them (the server facility once it is written).
  bool secret = false;

  // A reply from a text body: status 200 and "Content-Type"
  // "text/plain; charset=UTF-8".
  static Response from_text(std::string body);

  // Appends a header; a second "Content-Type" (any case) replaces the first
  // in its place, so a reply never carries two.
  void add_header(Header header);
  // The value of the first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// The connection behind one request. Implemented by the server facility and
// by test doubles.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Writes the interim "HTTP/1.1 100 Continue" reply; failures are dropped.
  virtual void send_continue() = 0;
  // Reads the body, at most `limit` bytes; what could not be read (a closed
  // peer, a time-out) is simply missing.
  virtual std::string read_body(size_t limit) = 0;
  // Queues the reply; returns at once. Called at most once.
  virtual void send(Response response) = 0;
  // Waits until the reply queued by `send` is written or has failed, at
  // most `timeout`; true when it was written.
  virtual bool wait_sent(std::chrono::milliseconds timeout) = 0;
  // Overwrites the exchange's own copy of the body with zero bytes (a body
  // that carried a passphrase).
  virtual void wipe_body() {}
};

class Request {
 public:
  Request(Method method, std::string method_text, std::string target, std::vector<Header> headers,
          std::optional<net::SocketAddress> peer, bool expects_continue, std::shared_ptr<Exchange> exchange);
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  Method method() const { return method_; }
  const std::string& method_text() const { return method_text_; }
  // The request target exactly as received ("/stats.json?x=1").
  const std::string& target() const { return target_; }
  const std::vector<Header>& headers() const { return headers_; }
  // None when the facility could not tell (never for a real connection).
  const std::optional<net::SocketAddress>& peer() const { return peer_; }

  // The client sent "Expect: 100-continue" and waits for the interim reply
  // before it sends its body.
  bool expects_continue() const { return expects_continue_; }
  bool continue_sent() const { return continue_sent_; }
  void send_continue();

  // The body bytes, at most `limit`. The body is read once, at the first
  // call, up to that call's limit; later calls give those bytes again (cut
  // to their own limit).
  std::string read_body_bytes(size_t limit);
  // Overwrites every copy of the body that the request and its exchange
  // hold with zero bytes; later reads give an empty body.
  void wipe_body();

  // Queues the reply (the first call only; later ones are dropped).
  void respond(Response response);
  bool wait_sent(std::chrono::milliseconds timeout);

 private:
  Method method_;
  std::string method_text_;
  std::string target_;
  std::vector<Header> headers_;
  std::optional<net::SocketAddress> peer_;
  bool expects_continue_ = false;
  bool continue_sent_ = false;
  bool responded_ = false;
  std::optional<std::string> body_;
  std::shared_ptr<Exchange> exchange_;
};

// A test double of the connection: serves a fixed body and records what the
// code under test did with it.
class RecordingExchange final : public Exchange {
 public:
  explicit RecordingExchange(std::string body = {}) : body_(std::move(body)) {}
  void send_continue() override { ++continues; }
  std::string read_body(size_t limit) override {
    ++body_reads;
    return body_.substr(0, limit);
  }
  void send(Response response) override { sent.push_back(std::move(response)); }
  bool wait_sent(std::chrono::milliseconds) override { return !sent.empty(); }
  void wipe_body() override {
    ++body_wipes;
    body_.assign(body_.size(), '\0');
    body_.clear();
  }

  int continues = 0;
  int body_reads = 0;
  int body_wipes = 0;
  std::vector<Response> sent;

 private:
  std::string body_;
};

// A request from plain values for tests. `peer` is an address text such as
// "127.0.0.1" or "::1" (port 0), or empty for a request without a peer.
struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<Header> headers;
  std::string peer = "127.0.0.1";
  std::string body;  // "Expect: 100-continue" among the headers makes it wait for the interim reply
};
Request make_test_request(const TestRequest& spec, std::shared_ptr<RecordingExchange>* exchange = nullptr);

}  // namespace kovan::http
