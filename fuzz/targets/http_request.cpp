// A dashboard or miner-lookup request from the network, as the serving
// thread gets it from the HTTP facility: through the dashboard router
// (method and exact path, every route's access check and handler, the
// wallet request check and JSON body) and the miner lookup API, and through
// the facility's query and form decoders. Exactly one reply must come of
// each request, a real status with the frame-protection headers, and the
// decoders give UTF-8 whatever the bytes were.
//
// Input: byte 0 picks the peer (loopback or a LAN address), then the
// request as text: "METHOD TARGET", header lines "Name: value", an empty
// line and the body. Handlers run through `dispatch`, never the restart
// path; the configuration path lies in a directory of the run's own.
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "api/api_testing.h"
#include "api/miner_lookup.h"
#include "api/router.h"
#include "fuzz_support.h"
#include "http/helpers.h"
#include "http/message.h"

namespace {

using namespace kovan_gateway;
namespace http = kovan::http;

std::shared_ptr<api::ApiState> state() {
  static const std::shared_ptr<api::ApiState> s = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("kovan-fuzz-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // No admin password and a token no input can know: the checks in front
    // of the handlers that change things (or start a process) are fuzzed,
    // those handlers are not reached.
    auto made = api::make_test_api_state();
    made->csrf_token = api::new_token();
    made->config_path = (dir / "orvel_gateway_config.json").string();
    return made;
  }();
  return s;
}

// The request text split as the facility would hand it over.
http::TestRequest read_request(std::string_view text, bool local) {
  http::TestRequest spec;
  spec.peer = local ? "127.0.0.1" : "192.168.1.20";
  auto next_line = [&]() {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  const std::string_view first = next_line();
  const size_t blank = first.find(' ');
  spec.method = std::string(first.substr(0, blank));
  spec.target = blank == std::string_view::npos ? "/" : std::string(first.substr(blank + 1));
  spec.headers.clear();
  for (std::string_view line = next_line(); !line.empty(); line = next_line()) {
    const size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    spec.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  spec.body = std::string(text);
  return spec;
}

void check_reply(const http::Response& r) {
  FUZZ_CHECK(r.status >= 100 && r.status <= 599);
  FUZZ_CHECK(r.header("X-Frame-Options").has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (kovan::fuzz::format_every_log_line(), true);
  (void)ready;
  kovan::fuzz::InputReader in(data, size);
  const uint8_t flags = in.byte();
  const std::string text(kovan::fuzz::as_text(in.rest()));
  const http::TestRequest spec = read_request(text, (flags & 0x01) != 0);

  // The decoders the routes use.
  const auto [path, query] = http::split_target(spec.target);
  for (const auto& [name, value] : http::parse_query(query)) {
    FUZZ_CHECK(kovan::is_valid_utf8(name) && kovan::is_valid_utf8(value));
  }
  (void)http::query_param(query, "format");
  FUZZ_CHECK(kovan::is_valid_utf8(http::form_decode(spec.body)));
  FUZZ_CHECK(path.size() + query.size() <= spec.target.size());

  // The dashboard router: one reply, never a restart here.
  {
    std::shared_ptr<http::RecordingExchange> exchange;
    http::Request request = http::make_test_request(spec, &exchange);
    api::RouteReply reply = api::dispatch(state(), request);
    api::add_frame_headers(reply.response);
    check_reply(reply.response);
  }
  // The miner lookup API answers by itself.
  {
    std::shared_ptr<http::RecordingExchange> exchange;
    http::Request request = http::make_test_request(spec, &exchange);
    api::serve_miner_lookup(*state(), request);
    FUZZ_CHECK(exchange->sent.size() == 1);
    FUZZ_CHECK(exchange->sent[0].status >= 100 && exchange->sent[0].status <= 599);
  }
  return 0;
}
