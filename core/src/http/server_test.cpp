// The server facility on loopback, driven by raw sockets.
#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "http/helpers.h"

namespace kovan::http {
namespace {

using namespace std::chrono_literals;

// A blocking client socket with a bounded read.
class Client {
 public:
  // `v6` connects to `::1` instead of the IPv4 loopback. gtest's ASSERT macros return from the
  // enclosing function and cannot be used in a constructor, so a failed connect is recorded with
  // EXPECT and leaves `fd_` empty.
  explicit Client(uint16_t port, bool v6 = false) {
    auto addr = v6 ? *net::SocketAddress::from_ip_text("::1", port) : net::SocketAddress::loopback_v4(port);
    auto fd = net::connect_tcp(addr, 2s);
    EXPECT_TRUE(fd.ok());
    if (fd) fd_ = std::move(fd).value();
  }
  // One call has to take all the bytes, which is why the socket must stay blocking even for the 1
  // MiB body. MSG_NOSIGNAL turns a send to a closed peer into a failed assertion instead of a
  // SIGPIPE that ends the test process. The ASSERT leaves only this helper; the calling test runs
  // on.
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Reads until `needle` has arrived, the peer closes, or 3 s pass.
  std::string read_until(std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // The search covers everything received since the connect, so a needle that came with an
    // earlier read matches without reading again.
    while (got_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (!read_some(deadline)) break;
    }
    return got_;
  }
  // True when the peer closed within `wait` (everything before is kept).
  bool closed(std::chrono::milliseconds wait = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      // `read_some` fails both on a time-out and on a close; `eof_` tells the two apart.
      if (!read_some(deadline)) return eof_;
    }
    return false;
  }
  // Nothing arrives within `wait`.
  bool silent_for(std::chrono::milliseconds wait) {
    // Poll returns 0 only at the time-out. A close by the peer also makes the socket readable, so
    // it counts as not silent, and no bytes are consumed here.
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }
  const std::string& received() const { return got_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    // Clamped at zero because poll takes a negative time-out as "wait forever".
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    // A receive error, such as a reset by the peer, counts as a close just like an orderly end of
    // stream.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }
  net::OwnedFd fd_;
  std::string got_;
  bool eof_ = false;
};

// A server on 127.0.0.1 (or [::]) with a thread that answers with `answer`.
struct Served {
  using Answer = std::function<void(Request&)>;
  // Binds port 0, so the kernel picks a free port, which is then read back from the listener. The
  // thread starts last because it uses `server` as soon as it runs.
  explicit Served(Answer answer, ServerOptions options = {}, std::string host = "127.0.0.1") {
    auto s = bind_server(host, 0, std::move(options));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    server.emplace(std::move(s).value());
    port = server->local_address().port();
    thread = std::thread([this, answer] {
      while (auto r = server->receive()) {
        // Counted before the answer is made, so a test that has seen a reply also sees its request
        // in the count.
        ++served;
        answer(*r);
      }
    });
  }
  // `unblock` must come before the join: it is what makes `receive` return none and ends the loop.
  ~Served() {
    server->unblock();
    thread.join();
  }
  // Optional because `Server` has no default constructor and is filled in only once the bind has
  // succeeded.
  std::optional<Server> server;
  uint16_t port = 0;
  // Atomic because the serving thread writes it while the test thread reads it.
  std::atomic<int> served{0};
  std::thread thread;
};

void echo_target(Request& r) { r.respond(Response::from_text(r.method_text() + " " + r.target())); }

TEST(Server, PassesMethodTargetHeadersAndPeerThrough) {
  // Declared before `s`: locals are destroyed in reverse order, so the serving thread is joined
  // before the variables it writes go away.
  std::vector<Header> headers;
  std::string method, peer;
  Served s(
      [&](Request& r) {
        headers = r.headers();
        method = r.method_text();
        peer = r.peer() ? r.peer()->to_string() : "none";
        r.respond(Response::from_text("ok"));
      },
      {}, "");  // the dual-stack wildcard
  Client c(s.port);
  // Mixes an unregistered method, a percent escape, a second question mark, an empty header value
  // and one header name in two spellings. The expected list below requires order, spelling and
  // duplicates to survive unmerged.
  c.send("BREW /a%20b?x=1?y HTTP/1.1\r\nHost: h\r\nX-Empty:\r\nx-dup: 1\r\nX-Dup: 2\r\n\r\n");
  // The search is case-sensitive, so the "OK" of the status line does not end the wait; the
  // lower-case body does.
  EXPECT_NE(c.read_until("ok").find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_EQ(method, "BREW");
  EXPECT_EQ(headers, (std::vector<Header>{{"Host", "h"}, {"X-Empty", ""}, {"x-dup", "1"}, {"X-Dup", "2"}}));
  // An IPv4 client of the dual-stack listener is reported as IPv4.
  EXPECT_TRUE(peer.starts_with("127.0.0.1:")) << peer;

  Client v6(s.port, true);
  v6.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  v6.read_until("ok");
  EXPECT_TRUE(peer.starts_with("[::1]:")) << peer;
}

TEST(Server, KeepAliveHeadAndHttp10) {
  Served s(echo_target);
  Client c(s.port);
  // Three requests go out in one send, so the server has to keep the bytes that follow each
  // request and answer them in turn.
  c.send(
      "GET /one HTTP/1.1\r\nHost: h\r\n\r\nHEAD /two HTTP/1.1\r\nHost: h\r\n\r\nGET /three HTTP/1.1\r\nHost: "
      "h\r\n\r\n");
  const std::string got = c.read_until("GET /three");
  EXPECT_NE(got.find("GET /one"), std::string::npos);
  // The reply to HEAD has its length but no body.
  EXPECT_EQ(got.find("HEAD /two"), std::string::npos);
  // "HEAD /two" is 9 characters, while the bodies for /one and /three are 8 and 10, so this length
  // can only come from the HEAD reply.
  EXPECT_NE(got.find("Content-Length: 9"), std::string::npos);
  EXPECT_FALSE(c.closed(300ms));

  Client old(s.port);
  // HTTP/1.0 without a keep-alive header: the reply is sent and then the connection ends, unlike
  // the HTTP/1.1 one above.
  old.send("GET /x HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.closed());
  EXPECT_NE(old.received().find("GET /x"), std::string::npos);
}

TEST(Server, ContinueOnlyWhenTheBodyIsRead) {
  Served s([](Request& r) {
    std::string body = r.target() == "/read" ? read_body(r) : "unread";
    r.respond(Response::from_text("got " + body));
  });
  Client reads(s.port);
  reads.send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // Compared for equality, so the interim reply must be all that has arrived while the handler
  // waits for the five bytes.
  EXPECT_EQ(reads.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  reads.send("hello");
  EXPECT_NE(reads.read_until("got hello").find("got hello"), std::string::npos);
  EXPECT_FALSE(reads.closed(300ms));

  Client skips(s.port);
  skips.send("POST /skip HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(skips.closed());
  // Starting with the 200 shows that no "100 Continue" went out for a body the handler did not ask
  // for.
  EXPECT_TRUE(skips.received().starts_with("HTTP/1.1 200 OK\r\n")) << skips.received();
  EXPECT_NE(skips.received().find("got unread"), std::string::npos);
  EXPECT_NE(skips.received().find("Connection: close"), std::string::npos);

  // Without the expectation the body is read before the request is handed on.
  Client plain(s.port);
  // Sends 3 of the 5 announced bytes, so the request is still incomplete.
  plain.send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhel");
  EXPECT_TRUE(plain.silent_for(200ms));
  // The two are /read and /skip; the plain request must not have reached the serving thread yet.
  EXPECT_EQ(s.served, 2);
  plain.send("lo");
  EXPECT_NE(plain.read_until("got hello").find("got hello"), std::string::npos);
}

TEST(Server, OverCapsAreRefusedAndClosed) {
  ServerOptions o;
  o.refusal_headers = {{"X-Frame-Options", "DENY"}};
  Served s(echo_target, o);
  // Each request breaks one rule under the default caps: 9000 characters exceed the 8192-byte
  // request line, 40000 header bytes exceed 32768, and 1048577 is one byte over the body cap. The
  // second case has no line end and the 413 cases send no body, so the refusal must not wait for
  // the rest.
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", "414"},
      {"GET /" + std::string(40000, 'a'), "414"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(40000, 'b') + "\r\n\r\n", "431"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n", "413"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\nExpect: 100-continue\r\n\r\n", "413"},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
      {"NOT-HTTP\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    Client client(s.port);
    client.send(c.request);
    EXPECT_TRUE(client.closed()) << c.status;
    // Checking the very start of the reply also proves that the case with the expectation gets its
    // 413 without a "100 Continue" first.
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 " + c.status + " ")) << client.received().substr(0, 80);
    EXPECT_NE(client.received().find("X-Frame-Options: DENY"), std::string::npos);
  }
  // A body of exactly the cap is fine.
  Client fits(s.port);
  fits.send("POST /fits HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'x'));
  EXPECT_NE(fits.read_until("POST /fits").find("200 OK"), std::string::npos);
  // Only the fitting request was handed to the serving thread; the refused ones were answered
  // without it.
  EXPECT_EQ(s.served, 1);
}

// A chunked body announces no length, so after "100 Continue" the cap can
// only be met while the serving thread reads it: the handler must not see a
// cut body, and the client gets the same 413 as without the expectation.
TEST(Server, AChunkedBodyOverTheCapAfterContinueIsRefused) {
  // Starts at 1 so that the final 0 proves the handler ran and was given an empty body.
  std::atomic<size_t> seen{1};
  Served s([&](Request& r) {
    seen = read_body(r).size();
    r.respond(Response::from_text("got " + std::to_string(seen)));
  });
  Client c(s.port);
  c.send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  // Each chunk is 0x10000 = 65536 bytes. Sixteen make exactly 1048576, the cap, so the seventeenth
  // goes over it.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  for (int i = 0; i < 17; ++i) c.send(chunk);  // 1 MiB and one chunk more
  c.send("0\r\n\r\n");
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 413 ")) << c.received().substr(0, 120);
  // The handler did respond, but its text must not follow the 413 onto the wire.
  EXPECT_EQ(c.received().find("got "), std::string::npos);
  EXPECT_EQ(seen, 0u);
}

TEST(Server, HalfSentRequestsAndIdleCrowdsDoNotHoldOthersUp) {
  ServerOptions o;
  o.max_connections = 8;
  Served s(echo_target, o);
  Client half(s.port);
  half.send("GET /half HTTP/1.1\r\nHost:");
  std::vector<std::unique_ptr<Client>> idle;
  // With `half` and `normal` this makes 22 connections against a bound of 8, so 14 have to be
  // closed, beginning with the oldest.
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<Client>(s.port));
  Client normal(s.port);
  normal.send("GET /normal HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(normal.read_until("GET /normal").find("GET /normal"), std::string::npos);
  EXPECT_LE(s.server->open_connections(), 8u);
  // The ones that waited longest were closed to make room.
  EXPECT_TRUE(half.closed());
  EXPECT_TRUE(idle.front()->closed());
}

TEST(Server, ReadTimeOutClosesASilentConnection) {
  ServerOptions o;
  // Far below the 3 s that `closed` waits, so the close seen there comes from this time-out.
  o.request_timeout = 300ms;
  Served s(echo_target, o);
  Client slow(s.port);
  slow.send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(slow.closed());
  // An expired request gets no reply at all, just the close.
  EXPECT_EQ(slow.received(), "");
  EXPECT_EQ(s.served, 0);
}

TEST(Server, UnblockEndsReceiveAndFreesThePortAtOnce) {
  auto s = bind_server("127.0.0.1", 0);
  ASSERT_TRUE(s.ok());
  const uint16_t port = s->local_address().port();
  Client c(port);
  // Seeded with a request so that an empty `got` afterwards proves `receive` returned none, not
  // merely that nothing was assigned.
  std::optional<Request> got{std::in_place, make_test_request({})};
  std::thread waiter([&] { got = s->receive(); });
  // Gives the waiter time to block in `receive`, so that `unblock` has a pending call to end; the
  // later call is checked separately below.
  std::this_thread::sleep_for(50ms);
  s->unblock();
  waiter.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(s->receive().has_value());
  EXPECT_TRUE(c.closed());
  // `s` still exists here, so the port must have been freed by `unblock` and not by the
  // destructor.
  auto again = bind_server("127.0.0.1", port);
  EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error());
}

TEST(Server, ARequestDroppedWithoutAReplyClosesItsConnection) {
  // The handler returns without responding, so the request is destroyed unanswered; the client
  // must see a close instead of waiting.
  Served s([](Request&) {});
  Client c(s.port);
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.closed());
}

}  // namespace
}  // namespace kovan::http
