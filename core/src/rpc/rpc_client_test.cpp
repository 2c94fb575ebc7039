#include "rpc/rpc_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "rpc/testing/scripted_node.h"
#include "util/log.h"
#include "util/sync.h"

namespace kovan::rpc {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// A tiny HTTP/1.1 server on loopback: one connection at a time, answers from
// a queue; a connection ends after a reply that says "Connection: close".
// Enough to see what the client sends and how it keeps its connections.

struct SeenRequest {
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  size_t header_count(const std::string& name) const {
    size_t n = 0;
    for (const auto& h : headers) n += h.first == name;
    return n;
  }
  std::string header(const std::string& name) const {
    for (const auto& h : headers) {
      if (h.first == name) return h.second;
    }
    return {};
  }
};

struct CannedReply {
  std::string raw;                     // the whole response as sent
  bool hang = false;                   // never answer (the client must time out)
  std::chrono::milliseconds delay{0};  // wait this long before answering
  static CannedReply of(int status, const std::string& body, const std::string& extra = {}) {
    return {fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                        extra, body)};
  }
  // A reply after which the connection stays open.
  static CannedReply kept(int status, const std::string& body) {
    return {fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n{}", status, body.size(), body)};
  }
};

class TestHttpServer {
 public:
  TestHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TestHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  void push(CannedReply r) { lock_or_recover(replies_)->push_back(std::move(r)); }
  std::vector<SeenRequest> seen() { return *lock_or_recover(seen_); }
  size_t connections() const { return accepted_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++accepted_;
      std::string in;
      while (serve(conn, in)) {
      }
      ::close(conn);
    }
  }

  // Reads with a poll between reads so that `stop_` ends a hung exchange.
  bool read_some(int fd, std::string& into) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, 20);
      if (rc < 0) return false;
      if (rc == 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      into.append(buf, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  // One request and its reply; true when the connection stays open.
  bool serve(int fd, std::string& in) {
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!read_some(fd, in)) return false;
    }
    SeenRequest req;
    std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    req.request_line = head.substr(0, line_end);
    size_t content_length = 0;
    for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      size_t start = pos + 2;
      size_t next = head.find("\r\n", start);
      std::string line = head.substr(start, next == std::string::npos ? std::string::npos : next - start);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = colon == std::string::npos ? "" : std::string(trim_copy(line.substr(colon + 1)));
      if (name == "content-length") content_length = std::stoul(value);
      req.headers.emplace_back(name, value);
      pos = next;
    }
    while (in.size() < head_end + 4 + content_length) {
      if (!read_some(fd, in)) return false;
    }
    req.body = in.substr(head_end + 4, content_length);
    in.erase(0, head_end + 4 + content_length);
    lock_or_recover(seen_)->push_back(req);

    CannedReply reply = CannedReply::of(500, "no canned reply");
    {
      auto g = lock_or_recover(replies_);
      if (!g->empty()) {
        reply = g->front();
        g->pop_front();
      }
    }
    if (reply.hang) {
      std::string ignored;
      while (read_some(fd, ignored)) {
      }
      return false;
    }
    // A slow node: answers after the delay unless the client gave up first.
    for (auto waited = 0ms; waited < reply.delay && !stop_; waited += 20ms) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char probe;
        if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
      }
    }
    (void)::send(fd, reply.raw.data(), reply.raw.size(), MSG_NOSIGNAL);
    if (reply.raw.find("Connection: close") == std::string::npos) return true;
    ::shutdown(fd, SHUT_WR);
    return false;
  }

  static std::string trim_copy(const std::string& s) {
    size_t b = s.find_first_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  Mutex<std::deque<CannedReply>> replies_;
  Mutex<std::vector<SeenRequest>> seen_;
  std::thread thread_;
};

std::string temp_file(const std::string& name, const std::string& content) {
  auto path = std::filesystem::temp_directory_path() / fmt::format("kovan_rpc_{}_{}", ::getpid(), name);
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

// ---------------------------------------------------------------------------
// Over HTTP

TEST(RpcHttp, RequestAsSent) {
  TestHttpServer server;
  server.push(CannedReply::of(200, R"({"result":{"blocks":7},"error":null,"id":"kovan"})"));
  server.push(CannedReply::of(200, R"({"result":null,"error":null,"id":"kovan"})"));
  // Credentials in the URL never replace the configured ones.
  auto client =
      RpcClient::with_user_pass(fmt::format("http://intruder:x@127.0.0.1:{}/", server.port()), "user", "pass");
  ASSERT_TRUE(client.ok());
  auto r = client->call("getblockchaininfo", Json::array());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->dump(), R"({"blocks":7})");
  auto tpl = client->get_block_template();
  ASSERT_TRUE(tpl.ok());
  EXPECT_TRUE(tpl->is_null());

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].request_line, "POST / HTTP/1.1");
  EXPECT_EQ(seen[0].header_count("authorization"), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header_count("expect"), 0u);
  EXPECT_EQ(seen[0].body, R"({"jsonrpc":"1.0","id":"kovan","method":"getblockchaininfo","params":[]})");
  EXPECT_EQ(seen[1].body,
            R"({"jsonrpc":"1.0","id":"kovan","method":"getblocktemplate","params":[{"rules":["segwit","blake2b"]}]})");
}

TEST(RpcHttp, ConnectionsAreKeptPerOriginAndReplacedWhenClosed) {
  TestHttpServer server;
  auto transport = std::make_shared<CurlTransport>();
  auto plain = RpcClient::with_user_pass(server.url("/"), "u", "p", transport);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->keeps_connections());
  auto client = std::optional<RpcClient>(plain->with_kept_connections());
  EXPECT_TRUE(client->keeps_connections());
  EXPECT_TRUE(client->with_timeout(2s).keeps_connections());
  auto wallet = std::optional<RpcClient>(client->with_kept_connections());
  ASSERT_TRUE(client->for_wallet("w").ok());
  EXPECT_FALSE(client->for_wallet("w")->keeps_connections());  // a wallet's calls are never sent twice
  for (int i = 0; i < 3; ++i) server.push(CannedReply::kept(200, fmt::format(R"({{"result":{}}})", i)));
  server.push(CannedReply::of(200, R"({"result":"last on it"})"));
  server.push(CannedReply::of(200, R"({"result":"fresh"})"));

  // Calls one after another share one connection.
  EXPECT_EQ(*client->call("a", Json::array()), 0);
  EXPECT_EQ(*wallet->call("b", Json::array()), 1);
  auto reply = client->call_reply("c", Json::array());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(RpcClient::read_reply(*reply).value(), 2);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(transport->idle_handles(), 1u);
  // The server ends the connection with its reply; the next call opens one.
  EXPECT_EQ(*client->call("d", Json::array()), "last on it");
  EXPECT_EQ(*client->call("e", Json::array()), "fresh");
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.seen().size(), 5u);

  // A client that keeps no connection has one per call, whatever the node
  // offers (the one-connection-at-a-time server has closed the kept one).
  server.push(CannedReply::kept(200, R"({"result":5})"));
  server.push(CannedReply::kept(200, R"({"result":6})"));
  EXPECT_EQ(*plain->call("f", Json::array()), 5);
  EXPECT_EQ(*plain->call("g", Json::array()), 6);
  EXPECT_EQ(server.connections(), 4u);
}

TEST(RpcHttp, BlockGoesOutWithItsLengthAsItIsEncoded) {
  TestHttpServer server;
  server.push(CannedReply::kept(200, R"({"result":null})"));
  server.push(CannedReply::of(401, ""));
  server.push(CannedReply::kept(200, R"({"result":"duplicate"})"));
  std::vector<uint8_t> block(3 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + 7);
  const std::string cookie = temp_file("cookie_submit", "__cookie__:old");
  auto client = RpcClient::with_cookie(server.url(), cookie);
  ASSERT_TRUE(client.ok());
  auto first = client->submit_block(block);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(*first, std::nullopt);
  // A 401 and a changed cookie: the block is sent again, whole.
  std::ofstream(cookie, std::ios::trunc) << "__cookie__:new";
  auto second = client->submit_block(block);
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(*second, "duplicate");
  const std::string body = submit_block_request_body(block);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("content-length"), std::to_string(body.size()));
    EXPECT_EQ(r.header_count("transfer-encoding"), 0u);
    EXPECT_TRUE(r.body == body);
  }
  std::filesystem::remove(cookie);
}

TEST(RpcHttp, WalletNameNeverChangesThePath) {
  TestHttpServer server;
  server.push(CannedReply::of(200, R"({"result":1,"error":null})"));
  auto client = RpcClient::with_user_pass(server.url("/"), "u", "p");
  auto wallet = client->for_wallet("../x?a=1#b c");
  ASSERT_TRUE(wallet.ok());
  ASSERT_TRUE(wallet->call("getwalletinfo", Json::array()).ok());
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].request_line, "POST /wallet/..%2Fx%3Fa%3D1%23b%20c HTTP/1.1");
}

// A wallet client made from a copy with a short timeout gives up on a slow
// node; with the 10 s default it would wait for the answer.
TEST(RpcHttp, WalletClientKeepsTheTimeoutOfItsParent) {
  TestHttpServer server;
  CannedReply slow = CannedReply::of(200, R"({"result":"late","error":null})");
  slow.delay = 3000ms;
  server.push(slow);
  auto client = RpcClient::with_user_pass(server.url("/"), "u", "p");
  auto wallet = client->with_timeout(1s).for_wallet("w");
  ASSERT_TRUE(wallet.ok());
  auto r = wallet->call("listdescriptors", Json::array({true}));
  ASSERT_FALSE(r.ok()) << "answered after the parent's 1 s timeout: " << r->dump();
  EXPECT_EQ(r.error().kind, RpcErrorKind::Transport);
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].request_line, "POST /wallet/w HTTP/1.1");
}

TEST(RpcHttp, TransportFailures) {
  TestHttpServer server;
  // The declared length alone is over the cap: refused before reading it.
  server.push({"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n{\"result\":"});
  server.push({"", true});
  auto client = RpcClient::with_user_pass(server.url(), "u", "p");
  auto r = client->call("getblock", Json::array());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "rpc transport: reply body exceeds 67108864 bytes");

  auto slow = client->with_timeout(200ms);  // whole seconds, at least 1
  r = slow.call("getblock", Json::array());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RpcErrorKind::Transport);
  EXPECT_TRUE(r.error().display().starts_with("rpc transport: ")) << r.error().display();

  // Port 1 on loopback: nobody listens.
  auto refused = RpcClient::with_user_pass(fmt::format("http://127.0.0.1:{}", 1), "u", "p");
  r = refused->call("x", Json::array());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RpcErrorKind::Transport);
}

TEST(RpcHttp, StreamedBodyOverTheCap) {
  TestHttpServer server;
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 4; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", 600, std::string(600, ' '));
  chunked += "0\r\n\r\n";
  server.push({chunked});
  auto transport = std::make_shared<CurlTransport>(1024);
  auto client = RpcClient::with_user_pass(server.url(), "u", "p", transport);
  auto r = client->call("x", Json::array());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "rpc transport: reply body exceeds 1024 bytes");
}

TEST(RpcHttp, NoRedirectsAndNoProxyFromTheEnvironment) {
  TestHttpServer server;
  server.push(CannedReply::of(307, "moved", "Location: http://127.0.0.1:1/\r\n"));
  server.push(CannedReply::of(200, R"({"result":"direct"})"));
  const char* old = std::getenv("http_proxy");
  std::string saved = old ? old : "";
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  auto client = RpcClient::with_user_pass(server.url(), "u", "p");
  auto r1 = client->call("a", Json::array());
  auto r2 = client->call("b", Json::array());
  if (old) {
    ::setenv("http_proxy", saved.c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  ::unsetenv("HTTP_PROXY");
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().display(), "rpc http 307: moved");
  ASSERT_TRUE(r2.ok()) << r2.error().display();
  EXPECT_EQ(*r2, "direct");
}

TEST(RpcHttp, CookieRefreshAfter401) {
  TestHttpServer server;
  std::string cookie = temp_file("cookie401", "__cookie__:old\n");
  auto client = RpcClient::with_cookie(server.url(), cookie);
  ASSERT_TRUE(client.ok());
  RpcClient copy = *client;
  std::ofstream(cookie, std::ios::trunc) << "__cookie__:new";
  server.push(CannedReply::of(401, ""));
  server.push(CannedReply::of(200, R"({"result":true})"));
  auto r = client->call("getbestblockhash", Json::array());
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), basic_auth("__cookie__", "old"));
  EXPECT_EQ(seen[1].header("authorization"), basic_auth("__cookie__", "new"));
  EXPECT_EQ(seen[0].body, seen[1].body);
  EXPECT_EQ(copy.authorization(), basic_auth("__cookie__", "new"));
  std::filesystem::remove(cookie);
}

// ---------------------------------------------------------------------------
// Reply classification and the cookie retry, over the scripted node

TEST(RpcReplies, Classification) {
  struct Case {
    NodeReply reply;
    bool ok;
    std::string text;  // the result as JSON, or the error's display text
  } cases[] = {
      {NodeReply::raw_body(200, R"( {"result":{"a":1},"error":null} )"), true, R"({"a":1})"},
      {NodeReply::raw_body(200, R"({"result":null,"error":null})"), true, "null"},
      {NodeReply::raw_body(200, R"({"error":null})"), false,
       "malformed rpc response: response carries neither result nor error"},
      {NodeReply::raw_body(200, "[1,2]"), false, "malformed rpc response: response carries neither result nor error"},
      {NodeReply::raw_body(500, R"({"result":null,"error":{"code":-10,"message":"syncing"}})"), false,
       R"(rpc error: {"code":-10,"message":"syncing"})"},
      {NodeReply::raw_body(200, R"({"result":5,"error":{"message":"m","code":-1}})"), false,
       R"(rpc error: {"message":"m","code":-1})"},
      {NodeReply::raw_body(500, R"({"result":1})"), false, R"(rpc http 500: {"result":1})"},
      {NodeReply::raw_body(500, "oops"), false, "rpc http 500: oops"},
      {NodeReply::raw_body(404, "\n Not Found \r\n"), false, "rpc http 404: Not Found"},
      {NodeReply::raw_body(503, "bad \xff\xe2\x82 end"), false, "rpc http 503: bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      // Past the first eight ASCII bytes, inside a result and at the very end.
      {NodeReply::raw_body(200, "{\"result\":\"caf\xc3\xa9 \xed\xa0\x80!\",\"error\":null}"), true,
       "\"caf\xc3\xa9 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!\""},
      {NodeReply::raw_body(502, "gateway timeout \xc3"), false, "rpc http 502: gateway timeout \xEF\xBF\xBD"},
      {NodeReply::transport("connection refused"), false, "rpc transport: connection refused"},
  };
  auto node = std::make_shared<ScriptedNode>();
  RpcClient client = node->client();
  for (const auto& c : cases) {
    node->push("m", c.reply);
    auto r = client.call("m", Json::array());
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    EXPECT_EQ(r.ok() ? r->dump() : r.error().display(), c.text);
  }
  node->push("m", NodeReply::raw_body(200, "not json"));
  auto r = client.call("m", Json::array());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RpcErrorKind::Malformed);
  EXPECT_TRUE(r.error().display().starts_with("malformed rpc response: [json.exception.parse_error"))
      << r.error().display();

  // A 2 MB error body, error object or unreadable reply: the error keeps the
  // whole text, its display the first 300 bytes and the size.
  const std::string big(2 << 20, 'e');
  const struct {
    NodeReply reply;
    std::string prefix;
  } large[] = {
      {NodeReply::raw_body(500, big), "rpc http 500: "},
      {NodeReply::raw_body(500, R"({"error":{"code":-1,"message":")" + big + R"("}})"), R"(rpc error: {"code":-1,)"},
      {NodeReply::raw_body(200, R"({"result":")" + big), "malformed rpc response: "},
  };
  for (const auto& c : large) {
    node->push("m", c.reply);
    auto e = client.call("m", Json::array());
    ASSERT_FALSE(e.ok());
    EXPECT_GE(e.error().text.size(), big.size());
    const std::string shown = e.error().display();
    EXPECT_TRUE(shown.starts_with(c.prefix)) << shown.substr(0, 100);
    EXPECT_LT(shown.size(), 400u);
    EXPECT_TRUE(shown.ends_with(fmt::format(" ({} bytes)", e.error().text.size()))) << shown;
  }
}

TEST(RpcReplies, SubmitBlockResults) {
  auto node = std::make_shared<ScriptedNode>();
  RpcClient client = node->client();
  const uint8_t block[] = {0xAB, 0x01};
  node->push("submitblock", NodeReply::result(nullptr));
  node->push("submitblock", NodeReply::result("duplicate"));
  node->push("submitblock", NodeReply::result(Json{{"x", 1}}));
  EXPECT_EQ(*client.submit_block(block), std::nullopt);
  EXPECT_EQ(*client.submit_block(block), "duplicate");
  EXPECT_EQ(*client.submit_block(block), R"({"x":1})");
  EXPECT_EQ(node->calls()[0].params.dump(), R"(["ab01"])");
}

// The submitblock text is written without the JSON writer; it must stay the
// exact request the generic path makes, whatever the bytes.
TEST(RpcReplies, StreamedSubmitBlockBodyIsTheSameTextInAnyPieces) {
  std::vector<uint8_t> block(1000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{1000}}) {
    const std::span<const uint8_t> b(block.data(), size);
    const std::string whole = submit_block_request_body(b);
    const StreamedBody streamed = submit_block_streamed_body(b);
    ASSERT_EQ(streamed.size, whole.size());
    // Pieces of every length from 1 to 9, and from every starting offset.
    for (size_t piece = 1; piece <= 9; ++piece) {
      std::string out(whole.size(), '?');
      for (size_t at = 0; at < out.size(); at += piece) {
        const size_t n = std::min(piece, out.size() - at);
        streamed.fill(at, std::span<char>(out.data() + at, n));
      }
      EXPECT_EQ(out, whole) << size << " in pieces of " << piece;
    }
    for (size_t at = 0; at < whole.size(); ++at) {
      std::string rest(whole.size() - at, '?');
      streamed.fill(at, std::span<char>(rest.data(), rest.size()));
      ASSERT_EQ(rest, whole.substr(at)) << size << " from " << at;
    }
  }
}

// A block in pieces (empty ones among them) streams the bytes of the same
// block in one piece, whatever the lengths the transport asks for.
TEST(RpcReplies, StreamedSubmitBlockFromPiecesIsTheSameBody) {
  std::vector<uint8_t> block(300);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 37 + 5);
  const std::string whole = submit_block_request_body(block);
  const std::vector<std::vector<size_t>> cuts = {
      {0}, {1, 1, 2}, {0, 0, 164, 165, 199, 300}, {17, 18, 19, 20, 300, 300}};
  for (const auto& at : cuts) {
    std::vector<std::span<const uint8_t>> pieces;
    size_t from = 0;
    for (size_t cut : at) {
      pieces.emplace_back(block.data() + from, cut - from);
      from = cut;
    }
    pieces.emplace_back(block.data() + from, block.size() - from);
    const StreamedBody streamed = submit_block_streamed_body(BlockPieces(pieces));
    pieces.clear();  // the list is the body's own
    ASSERT_EQ(streamed.size, whole.size());
    for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, whole.size()}) {
      std::string out(whole.size(), '?');
      for (size_t offset = 0; offset < out.size(); offset += piece) {
        streamed.fill(offset, std::span<char>(out.data() + offset, std::min(piece, out.size() - offset)));
      }
      EXPECT_EQ(out, whole) << at.size() << " cuts, read " << piece << " at a time";
    }
  }
}

TEST(RpcReplies, SubmitBlockRequestIsTheGenericRequest) {
  std::vector<uint8_t> every_byte(256);
  for (size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<uint8_t>(i);
  const std::vector<std::vector<uint8_t>> blocks = {{}, {0x00}, {0xAB, 0x01}, {0x22, 0x5C, 0x0A}, every_byte};
  auto node = std::make_shared<ScriptedNode>();
  RpcClient client = node->client();
  node->reply("submitblock", NodeReply::result(nullptr));
  for (const auto& block : blocks) {
    std::string hex;
    for (uint8_t b : block) hex += fmt::format("{:02x}", b);
    const std::string generic = request_body("submitblock", Json::array({hex}));
    EXPECT_EQ(submit_block_request_body(block), generic) << hex;
    node->clear_calls();
    ASSERT_TRUE(client.submit_block(block).ok());
    ASSERT_EQ(node->calls().size(), 1u);
    EXPECT_EQ(node->calls()[0].body, generic);
  }
}

TEST(RpcReplies, CookieRetryRules) {
  auto node = std::make_shared<ScriptedNode>();
  std::string cookie = temp_file("cookie_rules", "__cookie__:one");
  node->reply("m", NodeReply::raw_body(401, ""));

  // Without a cookie path a 401 comes back at once.
  RpcClient plain = node->client();
  auto r = plain.call("m", Json::array());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "rpc http 401: ");
  EXPECT_EQ(node->count("m"), 1u);

  // Unchanged cookie: re-read, no second request.
  node->clear_calls();
  auto client = RpcClient::with_cookie("http://127.0.0.1:8332", cookie, node);
  ASSERT_TRUE(client.ok());
  RpcClient wallet = *client->for_wallet("w");
  EXPECT_FALSE(wallet.shares_authorization_with(*client));
  r = client->call("m", Json::array());
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(node->count("m"), 1u);

  // Changed cookie, 403 this time: exactly one more request, whatever it gets.
  node->clear_calls();
  node->reply("m", NodeReply::raw_body(403, "forbidden"));
  std::ofstream(cookie, std::ios::trunc) << "__cookie__:two";
  RpcClient copy = *client;
  r = copy.call("m", Json::array());
  EXPECT_EQ(r.error().display(), "rpc http 403: forbidden");
  auto calls = node->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].authorization, basic_auth("__cookie__", "two"));
  EXPECT_EQ(client->authorization(), basic_auth("__cookie__", "two")) << "copies share one cell";
  EXPECT_EQ(wallet.authorization(), basic_auth("__cookie__", "one")) << "a wallet client has its own cell";

  // A cookie that can no longer be read: the first error is returned.
  node->clear_calls();
  std::filesystem::remove(cookie);
  r = client->call("m", Json::array());
  EXPECT_EQ(r.error().display(), "rpc http 403: forbidden");
  EXPECT_EQ(node->count("m"), 1u);

  // Other statuses never retry.
  node->clear_calls();
  node->reply("m", NodeReply::raw_body(500, "x"));
  (void)client->call("m", Json::array());
  EXPECT_EQ(node->count("m"), 1u);
}

TEST(RpcReplies, WalletClientTimeout) {
  auto node = std::make_shared<ScriptedNode>();
  node->reply("m", NodeReply::result(1));
  RpcClient c = node->client();
  for (auto timeout : {10s, 180s, 43200s}) {
    auto w = c.with_timeout(timeout).for_wallet("w");
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->timeout(), timeout);
    node->clear_calls();
    (void)w->call("m", Json::array());
    EXPECT_EQ(node->calls().at(0).timeout_seconds, timeout.count());
    // And back: the main client of a wallet client keeps it too.
    EXPECT_EQ(w->for_wallet("")->timeout(), timeout);
  }
}

// The secret request text is written without the JSON writer; it must stay
// the exact request of the generic path.
TEST(RpcReplies, SecretRequestIsTheGenericRequest) {
  const Json cases[] = {
      Json::array({"pass phrase", 20}),
      Json::array({"quote\" back\\ nl\n tab\t cr\r bs\b ff\f", "\x01\x1f\x7f", "caf\xc3\xa9 \xf0\x9f\x94\x91"}),
      Json::array({true}),
      Json::array(),
      Json::array({nullptr, -1, 1.5, false, ""}),
      Json::array({Json::array({"nested"})}),
      Json::array({"bad \xff utf-8"}),
      Json::object({{"named", "x"}}),
  };
  for (const auto& params : cases) {
    EXPECT_EQ(secret_request_body("walletpassphrase", params), request_body("walletpassphrase", params))
        << params.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// A secret reply text is written without the JSON writer too; it must be
// exactly what the writer would make.
TEST(RpcReplies, SecretJsonTextIsTheWritersText) {
  const Json cases[] = {
      Json::object({{"ok", true}, {"backup", "line 1\nquote\" back\\ \x01 caf\xc3\xa9\n"}}),
      Json::object({{"k\"ey", nullptr}, {"n", -1}, {"f", 1.5}, {"u", 18446744073709551615ull}}),
      Json::object(),
      Json::array({"a", 2, false}),
      Json::object({{"nested", Json::array({"x"})}}),
      Json::object({{"bad", "\xff"}}),
      Json("plain"),
  };
  for (const auto& value : cases) {
    EXPECT_EQ(secret_json_text(value), value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

TEST(RpcReplies, SecretCallsQuoteNoReply) {
  auto node = std::make_shared<ScriptedNode>();
  RpcClient client = node->client();
  const std::string key = "xprv9s21ZrQH143K";
  struct Case {
    NodeReply reply;
    std::string plain;   // what `call` shows
    std::string secret;  // what `call_secret` shows
  } cases[] = {
      {NodeReply::raw_body(200, "{\"result\":{\"descriptors\":[{\"desc\":\"wpkh(" + key + ")\"}]},\"error\":"),
       "malformed rpc response: ", "malformed rpc response: the reply is not JSON (not shown: it may hold secrets)"},
      {NodeReply::raw_body(500, R"({"result":{"desc":")" + key + R"("}})"),
       "rpc http 500: ", "rpc http 500: (reply not shown: it may hold secrets)"},
      {NodeReply::raw_body(502, "<html>" + key),
       "rpc http 502: ", "rpc http 502: (reply not shown: it may hold secrets)"},
      // The node's error object is the node's own text and stays as it is.
      {NodeReply::error(-14, "Error: The wallet passphrase entered was incorrect."),
       R"(rpc error: {"code":-14,"message":"Error: The wallet passphrase entered was incorrect."})",
       R"(rpc error: {"code":-14,"message":"Error: The wallet passphrase entered was incorrect."})"},
  };
  for (const auto& c : cases) {
    node->push("listdescriptors", c.reply);
    auto plain = client.call("listdescriptors", Json::array({true}));
    node->push("listdescriptors", c.reply);
    auto secret = client.call_secret("listdescriptors", Json::array({true}));
    ASSERT_FALSE(plain.ok());
    ASSERT_FALSE(secret.ok());
    EXPECT_TRUE(plain.error().display().starts_with(c.plain)) << plain.error().display();
    EXPECT_EQ(secret.error().display(), c.secret);
    EXPECT_EQ(secret.error().display().find(key), std::string::npos);
  }
  node->push("walletpassphrase", NodeReply::result(nullptr));
  ASSERT_TRUE(client.call_secret("walletpassphrase", Json::array({"p\"w", 20})).ok());
  EXPECT_EQ(node->calls().back().body, request_body("walletpassphrase", Json::array({"p\"w", 20})));
}

TEST(RpcReplies, TimeoutIsWholeSecondsAtLeastOne) {
  auto node = std::make_shared<ScriptedNode>();
  node->reply("m", NodeReply::result(1));
  RpcClient c = node->client();
  (void)c.call("m", Json::array());
  (void)c.with_timeout(300ms).call("m", Json::array());
  (void)c.with_timeout(2900ms).call("m", Json::array());
  auto calls = node->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].timeout_seconds, 10);
  EXPECT_EQ(calls[1].timeout_seconds, 1);
  EXPECT_EQ(calls[2].timeout_seconds, 2);
}

// ---------------------------------------------------------------------------
// Construction, texts and URL handling

TEST(RpcError, DisplayTextsAndInitialDownload) {
  struct Case {
    RpcError e;
    const char* text;
    bool initial;
  } cases[] = {
      {RpcError::invalid_url("nope"), "cannot parse RPC url nope", false},
      {RpcError::cookie("c"), "bad rpc cookie: c", false},
      {RpcError::io("No such file or directory (os error 2)"), "rpc io: No such file or directory (os error 2)", false},
      {RpcError::transport("t"), "rpc transport: t", false},
      {RpcError::malformed("m"), "malformed rpc response: m", false},
      {RpcError::http(502, "b"), "rpc http 502: b", false},
      {RpcError::http(500, R"({"code":-10})"), R"(rpc http 500: {"code":-10})", false},
      {RpcError::node(R"({"code":-10,"message":"x"})"), R"(rpc error: {"code":-10,"message":"x"})", true},
      {RpcError::node(R"({"message":"x","code":-10})"), R"(rpc error: {"message":"x","code":-10})", true},
      {RpcError::node(R"({"code":-100,"message":"x"})"), R"(rpc error: {"code":-100,"message":"x"})", false},
      {RpcError::node(R"({"code":-1,"message":"\"code\":-10"})"), R"(rpc error: {"code":-1,"message":"\"code\":-10"})",
       false},
      {RpcError::node(R"({"code":-10})"), R"(rpc error: {"code":-10})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.text);
    EXPECT_EQ(fmt::format("{}", c.e), c.text);
    EXPECT_EQ(c.e.is_initial_download(), c.initial) << c.text;
  }
}

TEST(RpcClientBuild, UrlCheck) {
  struct Case {
    const char* url;
    bool ok;
    const char* shown;  // the error text when refused
  } cases[] = {
      {"http://127.0.0.1:8332", true, ""},
      {"http://127.0.0.1:8332/", true, ""},
      {"https://node.local:443/x", true, ""},
      {"http://127.0.0.1", false, "cannot parse RPC url http://127.0.0.1"},
      {"HTTP://127.0.0.1:8332", false, "cannot parse RPC url HTTP://127.0.0.1:8332"},
      {"ftp://h:1", false, "cannot parse RPC url ftp://h:1"},
      {"", false, "cannot parse RPC url "},
      {"http://:/", true, ""},
      {"http:///x:1", false, "cannot parse RPC url http:///x:1"},
      {"ftp://user:hunter2@h:1", false, "cannot parse RPC url ftp://***@h:1"},
      {"tcp://user:pa/ss@h", false, "cannot parse RPC url tcp://***@h"},
  };
  for (const auto& c : cases) {
    auto r = RpcClient::with_user_pass(c.url, "u", "p");
    EXPECT_EQ(r.ok(), c.ok) << c.url;
    if (!r.ok()) {
      EXPECT_EQ(r.error().display(), c.shown);
    }
    if (r.ok()) {
      EXPECT_EQ(r->url(), c.url);
      EXPECT_EQ(r->timeout(), 10s);
    }
  }
}

TEST(RpcClientBuild, BasicAuthAndCookies) {
  EXPECT_EQ(basic_auth("user", "pass"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(basic_auth("", ""), "Basic Og==");
  EXPECT_EQ(basic_auth("a", "b:c"), "Basic YTpiOmM=");

  std::string good = temp_file("good", "  __cookie__:ab:cd\r\n");
  auto c = read_cookie(good);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->first, "__cookie__");
  EXPECT_EQ(c->second, "ab:cd");

  std::string bad = temp_file("bad", "nocolon\n");
  auto b = read_cookie(bad);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().display(), "bad rpc cookie: " + bad + " is not a cookie file: expected user:password");

  std::string huge = temp_file("huge", std::string(kMaxCookieBytes + 1, 'a') + ":b");
  auto h = read_cookie(huge);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().kind, RpcErrorKind::Cookie);

  auto missing = RpcClient::with_cookie("not a url", "/nonexistent/kovan/.cookie");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "rpc io: No such file or directory (os error 2)")
      << "the cookie is read before the URL is checked";

  auto client = RpcClient::with_cookie("http://127.0.0.1:8332", good);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->authorization(), basic_auth("__cookie__", "ab:cd"));
  EXPECT_EQ(client->cookie_path(), good);
  for (const auto& p : {good, bad, huge}) std::filesystem::remove(p);
}

TEST(RpcClientBuild, ForWallet) {
  struct Case {
    const char* base;
    const char* name;
    const char* url;
  } cases[] = {
      {"http://127.0.0.1:8332", "main", "http://127.0.0.1:8332/wallet/main"},
      {"http://127.0.0.1:8332///", "main", "http://127.0.0.1:8332/wallet/main"},
      {"http://127.0.0.1:8332/wallet/old", "new", "http://127.0.0.1:8332/wallet/new"},
      {"http://127.0.0.1:8332/wallet/old/", "new", "http://127.0.0.1:8332/wallet/new"},
      {"http://127.0.0.1:8332/", "", "http://127.0.0.1:8332/wallet/"},
      {"http://127.0.0.1:8332", "my wallet/../x", "http://127.0.0.1:8332/wallet/my%20wallet%2F..%2Fx"},
      {"http://127.0.0.1:8332", "caf\xc3\xa9", "http://127.0.0.1:8332/wallet/caf%C3%A9"},
  };
  auto base_client = RpcClient::with_user_pass("http://127.0.0.1:8332", "u", "p");
  for (const auto& c : cases) {
    auto client = RpcClient::create(c.base, "Basic x", std::string("/c"));
    ASSERT_TRUE(client.ok());
    auto w = client->for_wallet(c.name);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->url(), c.url);
    EXPECT_EQ(w->authorization(), "Basic x");
    EXPECT_EQ(w->cookie_path(), "/c");
  }
}

TEST(RpcClientBuild, NodeUrls) {
  struct Case {
    const char* text;
    const char* url;  // nullptr: no client
    const char* auth_user;
    const char* auth_pass;
  } cases[] = {
      {"http://alice:s3cret@10.0.0.2:8332", "http://10.0.0.2:8332", "alice", "s3cret"},
      {"https://node.example", "https://node.example:443", "", ""},
      {"http://node.example", "http://node.example:80", "", ""},
      {"http://[::1]", "http://[::1]:80", "", ""},
      {"http://[::1]:8332", "http://[::1]:8332", "", ""},
      {"http://h:1/", "http://h:1/", "", ""},
      {"http://h:1/a/b", "http://h:1/a/b", "", ""},
      {"http://user@h:1", "http://h:1", "user", ""},
      {"http://u:p@ss@h:1", "http://h:1", "u", "p@ss"},
      {"http://u:pa/ss@h:1", "http://h:1", "u", "pa/ss"},
      {"ftp://h:1", nullptr, "", ""},
      {"HTTP://h:1", nullptr, "", ""},
      {"http://", nullptr, "", ""},
      {"http://u:p@/x", nullptr, "", ""},
      {"h:1", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    auto client = parse_node_url(c.text);
    ASSERT_EQ(client.has_value(), c.url != nullptr) << c.text;
    if (!client) continue;
    EXPECT_EQ(client->url(), c.url) << c.text;
    EXPECT_EQ(client->authorization(), basic_auth(c.auth_user, c.auth_pass)) << c.text;
  }
}

TEST(RpcClientBuild, ExtraUrlsKeepOrderAndWarnWithoutCredentials) {
  log::Capture cap;
  auto clients = parse_extra_block_submission_urls({"ftp://bob:hunter2@h:1", "http://a:1", "nonsense\n", "https://b"});
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].url(), "http://a:1");
  EXPECT_EQ(clients[1].url(), "https://b:443");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "kovan_gateway::stratum");
  EXPECT_EQ(lines[0].message,
            "extra_block_submissions url \"ftp://***@h:1\" is not http[s]://[user:pass@]host:port; ignored");
  EXPECT_EQ(lines[1].message,
            "extra_block_submissions url \"nonsense\\n\" is not http[s]://[user:pass@]host:port; ignored");
  EXPECT_FALSE(cap.contains("hunter2"));
}

TEST(RpcClientBuild, MaskedUrl) {
  EXPECT_EQ(mask_node_url("http://u:p@127.0.0.1:8332/wallet/w"), "http://***@127.0.0.1:8332/wallet/w");
  EXPECT_EQ(mask_node_url("http://u:p/q@h:1"), "http://***@h:1");
  EXPECT_EQ(mask_node_url("http://h:1/x"), "http://h:1/x");
  auto c = RpcClient::create("http://u:p@h:1", "Basic x", std::nullopt);
  EXPECT_EQ(c->masked_url(), "http://***@h:1");
}

}  // namespace
}  // namespace kovan::rpc
