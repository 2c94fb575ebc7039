/*
 * Exercises PolledStream over real loopback TCP connections, then the socket helpers that make
 * them. Most tests take a connected pair from tcp_pair, wrap the client end with stream_of and
 * drive it from the plain server end, directly or from a second thread. Elapsed time tells the
 * causes of a return apart: a wait ended by a wake must finish far below its timeout, while a wait
 * with nothing new must use up its time. Helper threads borrow raw descriptors from the pair, so
 * they are joined before the pair goes.
 */
#include "net/polled_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace kovan::net {
namespace {

using namespace std::chrono_literals;

struct TcpPair {
  OwnedFd client;  // becomes the stream under test
  OwnedFd server;  // the peer, left blocking
};

// Port 0 lets the kernel pick a free port, which local_address then reads back for the connect.
// One thread can connect before it accepts because the kernel completes the handshake in the
// listen queue. The listener closes on return; the accepted connection lives on without it.
TcpPair tcp_pair() {
  auto listener = listen_tcp(SocketAddress::loopback_v4(0));
  EXPECT_TRUE(listener.ok());
  auto addr = local_address(listener->get());
  EXPECT_TRUE(addr.ok());
  auto client = connect_tcp(*addr, 5000ms);
  EXPECT_TRUE(client.ok()) << client.error().display();
  auto server = accept_tcp(listener->get());
  EXPECT_TRUE(server.ok());
  return {std::move(client.value()), std::move(server.value())};
}

// A stream whose first, registration-time writable event is already taken,
// so that later waits only see what the test causes.
PolledStream stream_of(OwnedFd fd) {
  auto s = PolledStream::create(std::move(fd));
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(s->wait(0ms).ok());
  return std::move(s.value());
}

// Meant for short data that fits the socket buffer in one send. A failed ASSERT here returns from
// this helper only, so the calling test runs on.
void send_all(int fd, std::string_view data) {
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

TEST(PolledStream, TryReadTracksReadinessAndPeerClose) {
  auto [client, server] = tcp_pair();
  PolledStream s = stream_of(std::move(client));
  uint8_t buf[16];
  // The peer has sent nothing, so the read would block and leaves the flag down.
  EXPECT_EQ(s.try_read(buf).status, ReadStatus::NotReady);
  EXPECT_FALSE(s.readable());

  send_all(server.get(), "abc");
  ASSERT_TRUE(s.wait(10s).ok());
  EXPECT_TRUE(s.readable());
  ReadOutcome r = s.try_read(buf);
  ASSERT_EQ(r.status, ReadStatus::Read);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.bytes), "abc");
  EXPECT_TRUE(s.readable()) << "only a would-block read clears the flag";
  // The three bytes are gone, so this second read is the one that would block and clears the flag.
  EXPECT_EQ(s.try_read(buf).status, ReadStatus::NotReady);
  EXPECT_FALSE(s.readable());

  // End of stream has no status of its own: it shows up as readiness followed by a successful read
  // of zero bytes.
  server.reset();
  ASSERT_TRUE(s.wait(10s).ok());
  EXPECT_TRUE(s.readable());
  r = s.try_read(buf);
  EXPECT_EQ(r.status, ReadStatus::Read);
  EXPECT_EQ(r.bytes, 0u);
}

TEST(PolledStream, ExactReadErrors) {
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;
    // The stall limits the time without new bytes, the budget the whole read. Each case makes one
    // of them far smaller than the other, or both long, so that only the expected error can come
    // first.
    std::chrono::milliseconds stall, budget;
    IoKind kind;
    const char* text;
  } cases[] = {
      // A zero budget fails before any read, though the bytes are waiting.
      {"zero budget", "abcd", false, 10s, 0ms, IoKind::TimedOut, "read exceeded its deadline"},
      {"stall", "ab", false, 50ms, 30s, IoKind::TimedOut, "read stalled"},
      {"peer closes", "ab", true, 30s, 30s, IoKind::UnexpectedEof, "connection closed mid-read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = tcp_pair();
    PolledStream s = stream_of(std::move(client));
    send_all(server.get(), c.sent);
    if (c.close_after) server.reset();
    // Makes sure that the first bytes or the close have arrived, so the zero-budget case really
    // does fail with data at hand.
    ASSERT_TRUE(s.wait(10s).ok());
    // Four bytes are asked for. "ab" fills half, so the stall case waits for a third byte, gives
    // up after 50 ms without one and never comes near its 30 s budget.
    uint8_t buf[4];
    auto r = s.read_exact_deadline(buf, c.stall, c.budget);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(PolledStream, ChunksRestartTheStallClockButNotTheBudget) {
  auto [client, server] = tcp_pair();
  PolledStream s = stream_of(std::move(client));
  std::atomic<bool> stop{false};
  // The thread holds only the descriptor number, so the server end must stay open until the join.
  // The loop bound ends it after about 10 s even if the flag were never set.
  std::thread trickle([fd = server.get(), &stop] {
    for (int i = 0; i < 1000 && !stop; ++i) {
      (void)::send(fd, "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(10ms);
    }
  });
  // At one byte per 10 ms this buffer would need about 1000 s, so the read cannot complete within
  // its 200 ms.
  std::vector<uint8_t> buf(100000);
  // The stall limit is far above the gap between bytes, so only the budget
  // can end the read.
  auto r = s.read_exact_deadline(buf, 5s, 200ms);
  // Stop and join come before the assertions: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  stop = true;
  trickle.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "read exceeded its deadline");
}

TEST(PolledStream, ExactReadCompletesAcrossChunksAndWakes) {
  auto [client, server] = tcp_pair();
  PolledStream s = stream_of(std::move(client));
  std::shared_ptr<Waker> waker = s.waker();
  // Five wakes arrive while the read has no data, then five bytes in two sends, 2 + 3. Neither a
  // wake nor a partial chunk may end the read early or fail it.
  std::thread peer([fd = server.get(), waker] {
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(waker->wake().ok());
      std::this_thread::sleep_for(5ms);
    }
    (void)::send(fd, "he", 2, MSG_NOSIGNAL);
    std::this_thread::sleep_for(5ms);
    (void)::send(fd, "llo", 3, MSG_NOSIGNAL);
  });
  uint8_t buf[5];
  auto r = s.read_exact_deadline(buf, 30s, 30s);
  peer.join();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
}

TEST(PolledStream, WakerFromAnotherThreadEndsAWait) {
  auto [client, server] = tcp_pair();
  PolledStream s = stream_of(std::move(client));
  std::shared_ptr<Waker> waker = s.waker();

  // A wake while nobody waits makes the next wait return at once.
  ASSERT_TRUE(waker->wake().ok());
  // A missed wake would cost the whole 60 s, so the 30 s bound separates the two outcomes and
  // still leaves room for a slow machine.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.wait(60s).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_FALSE(s.readable()) << "a wake is not readiness";

  std::thread other([waker] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(waker->wake().ok());
  });
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.wait(60s).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  other.join();

  // The waker outlives its stream without touching a reused descriptor.
  int waker_fd = waker->fd();
  { PolledStream gone = std::move(s); }
  EXPECT_NE(::fcntl(waker_fd, F_GETFD), -1) << "the waker still owns its eventfd";
  EXPECT_TRUE(waker->wake().ok());
}

// A wake drained while the owner was inside an exact read is not lost: the
// next wait reports it at once instead of sleeping its whole timeout.
TEST(PolledStream, WakeDuringAnExactReadEndsTheNextWait) {
  auto [client, server] = tcp_pair();
  PolledStream s = stream_of(std::move(client));
  std::shared_ptr<Waker> waker = s.waker();
  // The wake is issued before the bytes are sent, so it always precedes the end of the read, which
  // cannot finish without them.
  std::thread peer([fd = server.get(), waker] {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(waker->wake().ok());
    std::this_thread::sleep_for(20ms);
    (void)::send(fd, "ok", 2, MSG_NOSIGNAL);
  });
  uint8_t buf[2];
  auto r = s.read_exact_deadline(buf, 30s, 30s);
  peer.join();
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.wait(60s).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "the wake seen by the read was lost";
}

TEST(PolledStream, OneSharedWakeEndsTheWaitOfEveryStreamThatSharesIt) {
  auto shared = Waker::create().value();
  // Keeps the server ends open for the whole test. If they closed, the streams would become
  // readable and the checks for no readiness would fail.
  std::vector<TcpPair> pairs;
  std::vector<PolledStream> streams;
  for (int i = 0; i < 3; ++i) {
    pairs.push_back(tcp_pair());
    auto s = PolledStream::create(std::move(pairs.back().client), shared);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->wait(0ms).ok());  // the registration-time events
    streams.push_back(std::move(s).value());
  }
  // Several rounds show that a stream notices each new wake, not just the first one it ever sees.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The wake comes while nobody waits: every next wait returns at once,
    // though no stream ever drains the shared counter.
    ASSERT_TRUE(shared->wake().ok());
    // The waits run one after another on a single wake, so a stream that used it up for itself
    // would leave the later ones to sleep 30 s.
    for (auto& s : streams) {
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_TRUE(s.wait(30s).ok());
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
      EXPECT_FALSE(s.readable());
    }
  }
  // A wake from another thread ends waits in progress.
  std::thread other([shared] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(shared->wake().ok());
  });
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(streams[0].wait(30s).ok());
  other.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // This stream was not waiting when the wake came and picks it up now. Without this step the 50
  // ms wait below would find it pending and return at once.
  ASSERT_TRUE(streams[1].wait(30s).ok());
  // With nothing new, a wait runs out its time.
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(streams[1].wait(50ms).ok());
  // The bound lies 10 ms under the timeout to allow for rounding in the wait.
  EXPECT_GE(std::chrono::steady_clock::now() - t1, 40ms);
  // A stream with a shared waker has two descriptors of its own.
  EXPECT_EQ(streams[0].waker(), shared);
}

TEST(PolledStream, PiecesGoOutInOrderAsOneWrite) {
  auto [client, server] = tcp_pair();
  PolledStream s = stream_of(std::move(client));
  const std::string big(1 << 20, 'b');  // more than the socket takes at once
  std::string got;
  // The 6 extra bytes are "abc", the newline and "de". The reader has to run alongside the write,
  // which would otherwise fill the buffers and sit there until its deadline. The test looks at the
  // collected text only after the join.
  std::thread reader([fd = server.get(), &got, want = big.size() + 6] {
    char buf[65536];
    while (got.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  // The empty piece must add nothing and must not be taken for the end of the list. The large
  // piece forces partial writes, so the rest has to resume at the right offset.
  ASSERT_TRUE(s.write_all_deadline({"abc", "", big, "\n", "de"}, 30s).ok());
  reader.join();
  EXPECT_EQ(got, "abc" + big + "\nde");
}

TEST(PolledStream, WriteDeadlineAgainstAPeerThatNeverReads) {
  auto [client, server] = tcp_pair();
  PolledStream s = stream_of(std::move(client));
  // 64 MiB is meant to exceed what the send and receive buffers hold together, so the write gets
  // stuck part way with the peer open but not reading.
  std::vector<uint8_t> big(64 << 20, 'z');
  auto r = s.write_all_deadline(big, 100ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
  EXPECT_EQ(r.error().display(), "timed out");

  // The buffers are full now: a zero timeout fails at once.
  r = s.write_all_deadline(std::string_view("more"), 0ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "timed out");
}

TEST(PolledStream, WritesReachThePeerAndAClosedPeerIsAnErrorNotASignal) {
  auto [client, server] = tcp_pair();
  PolledStream s = stream_of(std::move(client));
  ASSERT_TRUE(s.write_all_deadline(std::string_view("{\"id\":1}\n"), 5s).ok());
  // Zero-filled and longer than the 9 bytes received, so the text is terminated for the string
  // comparison.
  char buf[16] = {};
  ASSERT_EQ(::recv(server.get(), buf, sizeof buf, 0), 9);
  EXPECT_STREQ(buf, "{\"id\":1}\n");

  server.reset();
  std::vector<uint8_t> chunk(1 << 16, 'a');
  Result<Unit, IoError> r = Unit{};
  // The first write after the close can still succeed, since the kernel merely queues the bytes.
  // The peer's reset then makes a later write fail, hence the loop.
  for (int i = 0; i < 100 && r.ok(); ++i) r = s.write_all_deadline(chunk, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoKind::Os);
  // Which of the two errors appears depends on when the reset is noticed. A SIGPIPE with its
  // default action would have killed the test process before this line.
  EXPECT_TRUE(r.error().os_errno == EPIPE || r.error().os_errno == ECONNRESET) << r.error().display();
}

TEST(PolledStream, CreateFailureReportsTheError) {
  auto s = PolledStream::create(OwnedFd(-1));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, IoKind::Os);
  EXPECT_EQ(s.error().os_errno, EBADF);
  // The text joins the system's message for the errno with its number, here EBADF, which is 9 on
  // Linux.
  EXPECT_EQ(s.error().display(), "Bad file descriptor (os error 9)");
}

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
// A failed query counts as not set, so a bad descriptor cannot pass the check.
bool nodelay(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0 && v != 0;
}

TEST(Socket, DescriptorsAreCloseOnExecAndConnectionsNoDelay) {
  auto listener = listen_tcp(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(listener.ok());
  EXPECT_TRUE(cloexec(listener->get()));
  auto addr = local_address(listener->get());
  auto client = connect_tcp(*addr, 5000ms);
  ASSERT_TRUE(client.ok());
  SocketAddress peer;
  auto server = accept_tcp(listener->get(), &peer);
  ASSERT_TRUE(server.ok());
  for (int fd : {client->get(), server->get()}) {
    EXPECT_TRUE(cloexec(fd));
    EXPECT_TRUE(nodelay(fd));
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "handed over in blocking mode";
  }
  // The address accept_tcp reports for the peer must be the one the client's own socket is bound
  // to.
  EXPECT_EQ(peer.to_string(), local_address(client->get())->to_string());
  // Noted before the move, which empties the OwnedFd. The stream goes on using the same descriptor
  // number, so its flags can be compared: blocking above, non-blocking once create has run.
  int client_fd = client->get();
  auto s = PolledStream::create(std::move(client.value()));
  ASSERT_TRUE(s.ok());
  EXPECT_NE(::fcntl(client_fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(cloexec(s->waker()->fd()));
}

TEST(Socket, ConnectRefusedAndAddressTexts) {
  // A bound socket that does not listen refuses connections.
  auto sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Holding the bound socket open keeps the port taken, so no other process can start listening
  // there before the connect.
  OwnedFd holder(sock);
  SocketAddress a = SocketAddress::loopback_v4(0);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&a.storage), a.len), 0);
  auto bound = local_address(sock);
  auto r = connect_tcp(*bound, 5000ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_errno, ECONNREFUSED);

  // Address literals keep the resolver away from the network and make the result predictable.
  auto v4 = resolve_host_port("127.0.0.1:8332");
  ASSERT_TRUE(v4.ok());
  ASSERT_FALSE(v4->empty());
  EXPECT_EQ(v4->front().to_string(), "127.0.0.1:8332");
  auto v6 = resolve_host_port("[::1]:23334");
  ASSERT_TRUE(v6.ok());
  ASSERT_FALSE(v6->empty());
  EXPECT_EQ(v6->front().to_string(), "[::1]:23334");
  // In turn: no colon, empty port, empty host, one above the largest port, and a letter among the
  // digits. resolve_host_port turns each down before it calls the resolver.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":80", "127.0.0.1:65536", "127.0.0.1:8a"}) {
    EXPECT_FALSE(resolve_host_port(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kovan::net
