// Test fixtures for the pool session: an in-test pool on loopback that plays
// the pool's side of the handshake and the channel with libsodium directly
// (open the sealed hello, check its signature, answer with session keys,
// seal and open channel frames), and helpers that build real jobs and shares.
// Header only; used only by test and benchmark executables.
//
// A `TestPool` is driven by the test thread: `accept` blocks (bounded) until
// the gateway connects. One `TestPoolConnection` per accepted socket; it is
// used by one thread at a time.
#pragma once

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovan_constants.h"
#include "net/socket.h"
#include "orvel/client/client.h"
#include "orvel/client/frame.h"
#include "orvel/client/identity.h"
#include "orvel/messages.h"
#include "orvel/session.h"
#include "orvel/shared.h"
#include "work/job.h"
#include "work/publish_testing.h"
#include "work/template_testing.h"

namespace kovan_gateway::orvel::testing {

using namespace std::chrono_literals;
using kovan::orvel::Header;
using kovan::orvel::Key32;
using kovan::orvel::Nonce;

// Bytes are joined lowest first, so 04 03 02 01 gives 0x01020304 on any host. The caller must make
// sure that four bytes are readable at p.
inline uint32_t le32_of(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads exactly n bytes within `limit`; none on time-out or close.
inline std::optional<Bytes> recv_exact(int fd, size_t n, std::chrono::milliseconds limit) {
  // A request for zero bytes skips the loop and returns an empty buffer without touching the
  // socket, so a frame with no payload is not mistaken for a time-out.
  Bytes out(n);
  size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got < n) {
    // The time left is worked out again on each pass, so a peer that trickles bytes cannot stretch
    // the limit. The cast drops fractions, so less than one millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, int(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    // A poll time-out is not answered here; the loop goes round once more and the deadline check
    // above ends it.
    if (rc <= 0) continue;
    // MSG_DONTWAIT keeps a false wake-up from poll from blocking past the deadline; EAGAIN then
    // simply leads back to poll.
    ssize_t r = ::recv(fd, out.data() + got, n - got, MSG_DONTWAIT);
    if (r == 0) return std::nullopt;
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    got += size_t(r);
  }
  return out;
}

// Blocks until the kernel has taken all the data, dropping the sent prefix after each partial
// send. MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that
// would end the test process. Empty input returns true.
inline bool send_bytes(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(size_t(n));
  }
  return true;
}

// What the gateway's hello carried.
struct ReceivedHello {
  Key32 identity_sign{};
  Key32 identity_box{};
  Key32 connection_sign{};
  Key32 connection_box{};
  std::string agent;
  // Seeds the header masks of both directions and, together with connection_sign, the channel
  // nonces.
  uint32_t session_value = 0;
  bool extension = false;
  // Set only when the extension's flag byte is 1 and the full 40 bytes of the record follow it.
  std::optional<ResumeRecord> resume;
};

// One frame the pool read from the gateway.
struct PoolFrame {
  Header header;
  Bytes plain;
  // The first plaintext byte is the message kind. An empty frame reports 0 instead of reading past
  // the end.
  uint8_t kind() const { return plain.empty() ? 0 : plain[0]; }
};

// Holds the pool's end of one socket. Each direction has its own nonce and header mask, and both
// move forward with every frame, so frames must go out in the order they were built and be read in
// the order they arrived. The channel calls give meaningful results only after establish.
class TestPoolConnection {
 public:
  TestPoolConnection(kovan::net::OwnedFd fd, ReceivedHello hello) : fd_(std::move(fd)), hello_(std::move(hello)) {}

  const ReceivedHello& hello() const { return hello_; }
  int fd() const { return fd_.get(); }

  // Sets up the pool's half of the channel after its response went out.
  void establish(const kovan::orvel::Identity& session_keys, uint32_t send_mask) {
    session_ = session_keys;
    auto nonces = kovan::orvel::derive_channel_nonces(hello_.session_value, hello_.connection_sign);
    // The derived nonces are named from the gateway's side, so the pool sends with the gateway's
    // receive nonce and receives with its send nonce. Without the swap neither side could open the
    // other's boxes.
    send_nonce_ = nonces.receive;
    receive_nonce_ = nonces.send;
    send_mask_ = send_mask;
    // The gateway's direction starts one step on from the session value itself, while the pool's
    // direction starts from its complement, so the two mask sequences have different seeds.
    receive_mask_ = kovan::orvel::mask_step(hello_.session_value);
    // The shared key is computed once from the gateway's connection key and the pool's session
    // secret. crypto_box with a precomputed key is the same construction as crypto_secretbox,
    // which is why the frame methods can use the secretbox calls with it.
    if (crypto_box_beforenm(key_.data(), hello_.connection_box.data(), session_.box_secret.data()) != 0) key_.fill(0);
  }

  // One channel frame; `sign` appends the pool session key's signature
  // (or `signer`'s) inside the box.
  Bytes channel_frame(uint8_t proto_cmd, Bytes plain, bool sign = false,
                      const kovan::orvel::Identity* signer = nullptr) {
    if (sign) {
      const auto& keys = signer ? *signer : session_;
      // The body length is taken before the resize, so the signature covers only the message and
      // lands right behind it. A signed 3-byte message becomes 67 bytes, and 83 once the 16-byte
      // authenticator is added; 83 is the length the header carries.
      size_t body = plain.size();
      plain.resize(body + 64);
      crypto_sign_detached(plain.data() + body, nullptr, plain.data(), body, keys.sign_secret.data());
    }
    Bytes box(plain.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(box.data(), plain.data(), plain.size(), send_nonce_.data(), key_.data());
    // Building a frame uses up a nonce even if the frame is never sent. A test that drops the
    // result leaves the gateway unable to open the next frame.
    kovan::orvel::increment_nonce(send_nonce_);
    Header h{uint32_t(box.size()), 0, sign, false, true, proto_cmd};
    return framed(h, box);
  }

  // A frame with the given header and payload as is (masked).
  Bytes framed(const Header& h, std::span<const uint8_t> payload) {
    // Only the 4-byte header word is masked; the payload is copied unchanged. The mask steps on
    // with each call but the nonce does not, so a hand-made payload passed here leaves the nonce
    // where it was.
    uint32_t w = h.to_word() ^ send_mask_;
    send_mask_ = kovan::orvel::mask_step(send_mask_);
    Bytes out{uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }

  // Sends bytes without touching masks or nonces, so a test can split, join or alter frames built
  // beforehand.
  bool send_raw(std::span<const uint8_t> bytes) { return send_bytes(fd_.get(), bytes); }
  bool send(uint8_t proto_cmd, Bytes plain, bool sign = false) {
    return send_raw(channel_frame(proto_cmd, std::move(plain), sign));
  }
  bool send_mining(Bytes payload, bool sign = false) {
    return send(kovan::orvel::kFrameMining, std::move(payload), sign);
  }

  // The next frame from the gateway, or none (time-out, close, bad frame).
  std::optional<PoolFrame> read_frame(std::chrono::milliseconds limit = 10s) {
    // The limit applies to the header and again to the payload, so one call can take up to twice
    // as long. A time-out before the first byte changes nothing, but one in mid-frame has already
    // consumed bytes, and later reads no longer start at a header.
    auto head = recv_exact(fd_.get(), 4, limit);
    if (!head) return std::nullopt;
    Header h = Header::from_word(le32_of(head->data()) ^ receive_mask_);
    receive_mask_ = kovan::orvel::mask_step(receive_mask_);
    auto payload = recv_exact(fd_.get(), h.cmd_len, limit);
    if (!payload || payload->size() < crypto_secretbox_MACBYTES || !h.is_encrypted_channel) return std::nullopt;
    Bytes plain(payload->size() - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(plain.data(), payload->data(), payload->size(), receive_nonce_.data(),
                                   key_.data()) != 0) {
      return std::nullopt;
    }
    kovan::orvel::increment_nonce(receive_nonce_);
    // A signature inside the box is neither checked nor removed: for a signed frame the last 64
    // bytes of plain are the signature, and the header tells whether to expect it.
    return PoolFrame{h, std::move(plain)};
  }

  // The next mining message of `kind`, skipping others; none on time-out.
  std::optional<PoolFrame> read_kind(uint8_t kind, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      // Each read gets only the time still left of the overall limit. Skipped frames are decrypted
      // and dropped, which keeps the nonce and mask in step but means a later call cannot find
      // them.
      auto f = read_frame(left);
      if (!f) return std::nullopt;
      if (f->kind() == kind) return f;
    }
  }

  // True when the gateway closed the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    uint8_t buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_.get(), POLLIN, 0};
      // Polling in 50 ms slices lets the deadline be checked regularly; the call may overrun its
      // limit by about one slice.
      if (::poll(&p, 1, 50) <= 0) continue;
      // Pending data is read and thrown away, because the end of the stream shows only after it.
      // Frames can no longer be read reliably afterwards, so this belongs at the end of a test.
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      // A reset or other hard socket error counts as closed, just like an orderly end of stream.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
    }
    return false;
  }

  void close() { fd_.reset(); }

 private:
  kovan::net::OwnedFd fd_;
  ReceivedHello hello_;
  kovan::orvel::Identity session_{};
  Nonce send_nonce_{};
  Nonce receive_nonce_{};
  uint32_t send_mask_ = 0;
  uint32_t receive_mask_ = 0;
  Key32 key_{};
};

// How the pool answers a hello.
enum class PoolHandshake : uint8_t { Normal, Silent, CloseAfterHello, WrongSigner, NoEcho };

// Owns the listening socket and the pool's long-term keys, which stay the same across connections,
// so a gateway can reconnect to the same pool. Session keys are generated afresh for each answered
// hello.
class TestPool {
 public:
  TestPool() : keys_(kovan::orvel::Identity::generate()) {
    // Port 0 lets the system pick a free port, which is read back below, so tests running side by
    // side do not collide.
    auto l = kovan::net::listen_tcp(kovan::net::SocketAddress::loopback_v4(0));
    if (l) listener_ = std::move(l.value());
    auto a = kovan::net::local_address(listener_.get());
    if (a) port_ = a->port();
  }

  uint16_t port() const { return port_; }
  const kovan::orvel::Identity& keys() const { return keys_; }

  // Hands the gateway this pool's own public keys and port, so a session built from the result can
  // seal its hello to this pool and check the pool's signature.
  SessionSettings settings(bool v3 = false, std::chrono::seconds no_message = 30s) const {
    SessionSettings s;
    s.pool_host = "127.0.0.1";
    s.pool_port = port_;
    s.user_agent = "kovan-gateway/test";
    s.payee = "bc1qpayee";
    s.mode = "pplns";
    s.no_message_timeout = no_message;
    s.pool_sign_key = keys_.sign_public;
    s.pool_box_key = keys_.box_public;
    s.pass_workers = true;
    s.protocol_v3 = v3;
    return s;
  }

  // Accepts one connection and answers its hello as `mode` says. Normal
  // and NoEcho return an established connection; the others return it with
  // nothing sent (Silent), closed (CloseAfterHello) or badly signed.
  std::unique_ptr<TestPoolConnection> accept(PoolHandshake mode = PoolHandshake::Normal,
                                             std::string motd = "Welcome to the test pool",
                                             std::chrono::milliseconds limit = 10s) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0) return nullptr;
    auto fd = kovan::net::accept_tcp(listener_.get());
    if (!fd) return nullptr;
    auto head = recv_exact(fd->get(), 4, limit);
    if (!head) return nullptr;
    // No session value is known yet, so the hello's header is masked with a fixed constant both
    // sides share.
    Header h = Header::from_word(le32_of(head->data()) ^ kovan::constants::kOrvelInitialMask);
    auto sealed = recv_exact(fd->get(), h.cmd_len, limit);
    if (!sealed || sealed->size() < crypto_box_SEALBYTES) return nullptr;
    Bytes plain(sealed->size() - crypto_box_SEALBYTES);
    if (crypto_box_seal_open(plain.data(), sealed->data(), sealed->size(), keys_.box_public.data(),
                             keys_.box_secret.data()) != 0) {
      return nullptr;
    }
    auto hello = parse_hello(plain);
    if (!hello) return nullptr;
    auto conn = std::make_unique<TestPoolConnection>(std::move(fd.value()), *hello);
    if (mode == PoolHandshake::Silent) return conn;
    if (mode == PoolHandshake::CloseAfterHello) {
      conn->close();
      return conn;
    }
    auto session_keys = kovan::orvel::Identity::generate();
    Bytes message;
    auto put = [&](const Key32& k) { message.insert(message.end(), k.begin(), k.end()); };
    // The reply repeats the gateway's four public keys, then adds the two session keys, 192 bytes
    // in all. NoEcho puts zeros in place of the first key but is still properly signed, so it
    // exercises the echo check alone.
    put(mode == PoolHandshake::NoEcho ? Key32{} : hello->identity_sign);
    put(hello->identity_box);
    put(hello->connection_sign);
    put(hello->connection_box);
    put(session_keys.sign_public);
    put(session_keys.box_public);
    message.insert(message.end(), motd.begin(), motd.end());
    message.push_back(0);
    message.resize(std::max<size_t>(message.size(), 192), 0);
    // WrongSigner signs with the fresh session key, so the signature itself is well formed but
    // does not match the pool key given out by settings.
    const auto& signer = mode == PoolHandshake::WrongSigner ? session_keys : keys_;
    size_t body = message.size();
    message.resize(body + 64);
    crypto_sign_detached(message.data() + body, nullptr, message.data(), body, signer.sign_secret.data());
    // With the default 24-character greeting the message is 192 + 24 + 1 = 217 bytes, 281 with the
    // signature and 329 once sealed. The seal uses the gateway's connection key, not its identity
    // key.
    Bytes box(message.size() + crypto_box_SEALBYTES);
    crypto_box_seal(box.data(), message.data(), message.size(), hello->connection_box.data());
    uint32_t mask = kovan::orvel::mask_step(~hello->session_value);
    Header rh{uint32_t(box.size()), 0, true, true, false, kovan::orvel::kFrameHelloResponse};
    uint32_t w = rh.to_word() ^ mask;
    Bytes frame{uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
    frame.insert(frame.end(), box.begin(), box.end());
    conn->send_raw(frame);
    // The response used up one mask, so the channel starts at the next step. The gateway must
    // advance in the same way to read the first channel header.
    conn->establish(session_keys, kovan::orvel::mask_step(mask));
    return conn;
  }

 private:
  std::optional<ReceivedHello> parse_hello(std::span<const uint8_t> plain) {
    // The shortest hello accepted is 199 bytes: four keys, the two-byte marker, the session value,
    // one more byte and the signature. This check also keeps the subtraction and the fixed copies
    // below within bounds.
    if (plain.size() < 128 + 2 + 4 + 1 + 64) return std::nullopt;
    const size_t signed_len = plain.size() - 64;
    ReceivedHello h;
    std::copy_n(plain.begin(), 32, h.identity_sign.begin());
    std::copy_n(plain.begin() + 32, 32, h.identity_box.begin());
    std::copy_n(plain.begin() + 64, 32, h.connection_sign.begin());
    std::copy_n(plain.begin() + 96, 32, h.connection_box.begin());
    // The signature covers everything before the last 64 bytes and is checked with the key the
    // hello itself carries, which proves possession of that key, not that the key is a known one.
    if (crypto_sign_verify_detached(plain.data() + signed_len, plain.data(), signed_len, h.identity_sign.data()) != 0) {
      return std::nullopt;
    }
    size_t i = 128;
    while (i + 1 < signed_len && !(plain[i] == 0 && plain[i + 1] == 0xFE)) ++i;
    // The agent text starts at 128 and runs to the bytes 00 FE. An 18-character agent puts the
    // marker at 146, the session value at 148 and the extension at 152. If no marker is found, i
    // stops at the last signed byte and this check rejects the hello.
    if (i + 6 > signed_len) return std::nullopt;
    h.agent.assign(reinterpret_cast<const char*>(plain.data()) + 128, i - 128);
    h.session_value = le32_of(plain.data() + i + 2);
    size_t ext = i + 6;
    // The extension is optional, and a hello without it still parses. A flag of 1 with fewer than
    // 40 bytes after it sets extension but leaves resume empty.
    if (ext + 5 <= signed_len && std::memcmp(plain.data() + ext, "OKV\x01", 4) == 0) {
      h.extension = true;
      if (plain[ext + 4] == 1 && ext + 45 <= signed_len) {
        ResumeRecord r;
        std::copy_n(plain.begin() + ext + 5, 40, r.begin());
        h.resume = r;
      }
    }
    return h;
  }

  kovan::orvel::Identity keys_;
  kovan::net::OwnedFd listener_;
  uint16_t port_ = 0;
};

// ---- Pool messages the tests send ----

inline void put_u16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
inline void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Script and tag each have a one-byte length in front, so both must stay within 255 bytes. The
// defaults give 28 bytes: 3 + 1 for the script, 4 for the id, 1 + 9 for the tag, 8 for the
// difficulty, a zero byte and the terminator.
inline Bytes pool_config_v1(std::string tag = "Test Pool", uint64_t min_diff = 1024, uint32_t prime_id = 0x1234,
                            Bytes script = {0x51}) {
  Bytes m{kKindPoolConfiguration, 0x01, uint8_t(script.size())};
  m.insert(m.end(), script.begin(), script.end());
  put_u32(m, prime_id);
  m.push_back(uint8_t(tag.size()));
  m.insert(m.end(), tag.begin(), tag.end());
  put_u64(m, min_diff);
  m.push_back(0x00);
  m.push_back(kTerminator);
  return m;
}

// Differs from the first version in three places: the id is 8 bytes wide instead of 4, the resume
// record sits between id and tag, and the byte before the terminator carries abw_disabled.
inline Bytes pool_config_v3(std::string tag = "Test Pool", uint64_t min_diff = 1024, bool abw_disabled = false,
                            ResumeRecord resume = {}, uint64_t prime_id = 0x1234, Bytes script = {0x51}) {
  Bytes m{kKindPoolConfiguration, 0x03, uint8_t(script.size())};
  m.insert(m.end(), script.begin(), script.end());
  put_u64(m, prime_id);
  m.insert(m.end(), resume.begin(), resume.end());
  m.push_back(uint8_t(tag.size()));
  m.insert(m.end(), tag.begin(), tag.end());
  put_u64(m, min_diff);
  m.push_back(abw_disabled ? 1 : 0);
  m.push_back(kTerminator);
  return m;
}

// status 0x50 accepted, 0x55 tentatively, 0x66 rejected with `code`.
inline Bytes share_response(uint8_t status, uint32_t nonce, uint8_t job, uint8_t exponent, uint16_t code = 0) {
  Bytes m{kKindShareResponse, status};
  put_u16(m, code);
  put_u32(m, nonce);
  m.push_back(job);
  m.push_back(exponent);
  return m;
}

inline Bytes abw_assignment(uint8_t slot, const kovan::chain::Hash32& commitment, bool active) {
  Bytes m{kKindAbwAssignment, 0x00, uint8_t(active ? 1 : 0), slot};
  m.insert(m.end(), commitment.begin(), commitment.end());
  m.push_back(kTerminator);
  return m;
}

inline Bytes abw_reveal(uint8_t slot, const std::array<uint8_t, 16>& key) {
  Bytes m{kKindAbwReveal, 0x00, slot};
  m.insert(m.end(), key.begin(), key.end());
  m.push_back(kTerminator);
  return m;
}

// A request the session always answers at once without a job: short ids of
// a slot beyond any table (the reply is 50 90 FF F3). Tests use the answer
// as proof that the session handled everything sent before it.
inline Bytes encode_validation_probe() { return Bytes{kKindValidation, 0x10, 0xFF}; }

// ---- Jobs and shares ----

// A real job in `slot` with job number `number`, built from a template with
// `tx_count` transactions.
inline JobPtr make_job(uint8_t slot, uint64_t number, size_t tx_count = 2,
                       std::optional<AbwActiveSlot> abw = std::nullopt, uint32_t height = 100) {
  // Built on the first call and shared by all later jobs. The builder state is new each time, so
  // number and slot come only from the arguments and nothing carries over from an earlier job.
  static auto config = kovan_gateway::testing::test_config();
  JobBuilderState state(config);
  state.job_number = number;
  state.slot_index = slot;
  auto tmpl = kovan_gateway::testing::parsed_template(kovan_gateway::testing::template_json(height, tx_count));
  PoolParams pool;
  pool.payout_script = kovan_gateway::testing::p2wpkh_script(0x22);
  pool.tag = "Test Pool";
  pool.min_diff = 1024;
  auto built = build_job(state, tmpl, false, pool, std::nullopt, abw);
  // A failed build comes back as a null pointer, so callers should check it before using the job.
  if (!built) return nullptr;
  return std::move(built).value();
}

inline PoolShare make_share(JobPtr job, std::string username = "rig1", uint8_t selection = kSelectionFull,
                            uint8_t exponent = 10, uint32_t nonce = 0x01020304, bool block = false) {
  PoolShare s;
  s.block = block;
  s.username = std::move(username);
  s.job = std::move(job);
  s.header.version = 0x20000000;
  s.header.time = 1700000600;
  // The nonce is stored lowest byte first, so the default 0x01020304 becomes 04 03 02 01.
  // share_response writes its nonce in the same order, so the same number can be passed to both.
  for (int i = 0; i < 4; ++i) s.header.nonce[i] = uint8_t(nonce >> (8 * i));
  // Bytes from index 4 on hold their own index, which gives a fixed pattern where a shifted or cut
  // copy is easy to spot.
  for (size_t i = 4; i < s.header.extranonce.size(); ++i) s.header.extranonce[i] = uint8_t(i);
  s.selection = selection;
  s.exponent = exponent;
  return s;
}

}  // namespace kovan_gateway::orvel::testing
