/*
 * Turns method tokens into enum values, builds replies, and gives a serving thread its side of one
 * request. A request forwards body reads, the interim reply and the final reply to its exchange,
 * while its own flags and cached body make repeated calls harmless to the connection. Without an
 * exchange, reads give an empty body and replies go nowhere. Waiting for delivery only makes sense
 * after a reply has been given.
 */
#include "http/message.h"

#include <sodium.h>

#include <array>
#include <utility>

#include "util/text.h"

namespace kovan::http {

Method method_of(std::string_view token) {
  static constexpr std::array<std::pair<std::string_view, Method>, 9> kMethods{{
      {"GET", Method::Get},
      {"HEAD", Method::Head},
      {"POST", Method::Post},
      {"PUT", Method::Put},
      {"DELETE", Method::Delete},
      {"CONNECT", Method::Connect},
      {"OPTIONS", Method::Options},
      {"TRACE", Method::Trace},
      {"PATCH", Method::Patch},
  }};
  for (const auto& [name, method] : kMethods) {
    if (name == token) return method;
  }
  return Method::Other;
}

Response Response::from_text(std::string body) {
  Response r;
  r.headers.push_back({"Content-Type", "text/plain; charset=UTF-8"});
  r.body = std::move(body);
  return r;
}

void Response::add_header(Header header) {
  if (iequals_ascii(header.name, "Content-Type")) {
    for (auto& h : headers) {
      if (iequals_ascii(h.name, "Content-Type")) {
        h = std::move(header);
        return;
      }
    }
  }
  headers.push_back(std::move(header));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Request::Request(Method method, std::string method_text, std::string target, std::vector<Header> headers,
                 std::optional<net::SocketAddress> peer, bool expects_continue, std::shared_ptr<Exchange> exchange)
    : method_(method),
      method_text_(std::move(method_text)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      peer_(std::move(peer)),
      expects_continue_(expects_continue),
      exchange_(std::move(exchange)) {}

void Request::send_continue() {
  if (continue_sent_) return;
  continue_sent_ = true;
  if (exchange_) exchange_->send_continue();
}

std::string Request::read_body_bytes(size_t limit) {
  // The first call fixes what is cached: after a read with limit 10, a later call with limit 100
  // still gets at most 10 bytes.
  if (!body_) body_ = exchange_ ? exchange_->read_body(limit) : std::string();
  return body_->size() <= limit ? *body_ : body_->substr(0, limit);
}

void Request::wipe_body() {
  if (body_) {
    // Zeroing must come before clear(), which resets the size that says how many bytes to
    // overwrite. Strings already returned by read_body_bytes are separate copies and stay
    // untouched.
    if (!body_->empty()) sodium_memzero(body_->data(), body_->size());
    body_->clear();
  } else {
    // An engaged but empty body stops a later read from asking the exchange.
    body_.emplace();
  }
  if (exchange_) exchange_->wipe_body();
}

void Request::respond(Response response) {
  if (responded_) return;
  responded_ = true;
  if (exchange_) exchange_->send(std::move(response));
}

bool Request::wait_sent(std::chrono::milliseconds timeout) {
  // False at once if respond() has not run or there is no exchange.
  return responded_ && exchange_ && exchange_->wait_sent(timeout);
}

Request make_test_request(const TestRequest& spec, std::shared_ptr<RecordingExchange>* exchange) {
  auto ex = std::make_shared<RecordingExchange>(spec.body);
  if (exchange != nullptr) *exchange = ex;
  std::optional<net::SocketAddress> peer;
  if (!spec.peer.empty()) {
    // Text that does not parse leaves the request without a peer, just as empty text does.
    if (auto a = net::SocketAddress::from_ip_text(spec.peer, 0)) peer = net::unmap_v4_mapped(*a);
  }
  bool expects_continue = false;
  for (const auto& h : spec.headers) {
    if (iequals_ascii(h.name, "Expect") && iequals_ascii(h.value, "100-continue")) expects_continue = true;
  }
  return Request(method_of(spec.method), spec.method, spec.target, spec.headers, peer, expects_continue, ex);
}

}  // namespace kovan::http
