// Raw bytes from a network client through the HTTP facility itself: one
// loopback connection per input to a server (the dashboard's options) whose
// serving thread answers every complete request through the dashboard
// router. The facility parses request lines, headers and bodies, applies
// its caps (414, 431, 413, 400) and keep-alive, and must answer or close:
// whatever comes back starts with an HTTP/1.1 status line, and the
// connection ends once the client has sent everything and closed its side.
//
// Input: byte 0 with bit 7 set pads the payload with (byte 0 & 0x7f) * 512
// bytes of 'a' at its first 0x01 byte, so requests reach the caps; the rest
// is the stream the client sends.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "api/api_testing.h"
#include "api/router.h"
#include "fuzz_support.h"
#include "http/helpers.h"
#include "http/server.h"

namespace {

using namespace kovan_gateway;
namespace http = kovan::http;
using namespace std::chrono_literals;

struct Served {
  Served() {
    const auto dir = std::filesystem::temp_directory_path() / ("kovan-fuzz-http-server-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    state = api::make_test_api_state();
    state->csrf_token = api::new_token();  // as in http_request: the handlers behind the checks stay out of reach
    state->config_path = (dir / "orvel_gateway_config.json").string();
    auto listener = http::bind_listener("127.0.0.1", 0);
    FUZZ_CHECK(listener.ok());
    http::ServerOptions options;
    options.thread_name = "fuzz-http";
    options.request_timeout = 2s;
    options.continue_body_timeout = 1s;
    options.write_timeout = 2s;
    options.refusal_headers = {{"X-Frame-Options", "DENY"}};
    auto started = http::Server::start(std::move(listener).value(), options);
    FUZZ_CHECK(started.ok());
    server.emplace(std::move(started).value());
    port = server->local_address().port();
    serving = std::thread([this] {
      while (auto request = server->receive()) {
        api::RouteReply reply = api::dispatch(state, *request);
        api::add_frame_headers(reply.response);
        request->respond(std::move(reply.response));
      }
    });
    serving.detach();
  }
  std::shared_ptr<api::ApiState> state;
  std::optional<http::Server> server;
  uint16_t port = 0;
  std::thread serving;
};

// Everything the server sends until it closes, at most 3 s.
std::string talk(uint16_t port, std::string_view bytes) {
  auto fd = kovan::net::connect_tcp(kovan::net::SocketAddress::loopback_v4(port), 2s);
  FUZZ_CHECK(fd.ok());
  const int s = fd->get();
  std::string got;
  char buf[65536];
  auto drain = [&](int wait_ms) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the server closed: a refusal
    (void)drain(10);
  }
  ::shutdown(s, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (!drain(std::max(left, 0))) break;
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Served* served = [] {
    kovan::fuzz::format_every_log_line();
    return new Served();
  }();
  kovan::fuzz::InputReader in(data, size);
  const uint8_t pad = in.byte();
  std::string stream(kovan::fuzz::as_text(in.rest()));
  if ((pad & 0x80) != 0) {
    const size_t at = std::min(stream.find('\x01'), stream.size());
    const std::string run(size_t{pad & 0x7fu} * 512, 'a');
    if (at < stream.size()) {
      stream.replace(at, 1, run);
    } else {
      stream += run;
    }
  }
  const std::string reply = talk(served->port, stream);
  if (!reply.empty()) FUZZ_CHECK(reply.rfind("HTTP/1.1 ", 0) == 0);
  return 0;
}
