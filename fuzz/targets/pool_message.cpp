// Every message the pool can send, as opened frames through an established
// session: first through every message decoder (each must decode or refuse,
// and keep its limits), then through the session's own handling, which
// installs or refuses pool configurations, answers validation requests,
// takes coinbaser responses, share responses, migration requests and the
// anti-block-withholding messages, and sends queued shares gated by what it
// was told. The gateway's side of the connection is one end of a socket
// pair; what it writes is read and dropped.
//
// Input: byte 0 sets the session (version-3 mode, an expected pool name),
// then frames of [flags][length u16][payload]: flag bit 0 marks the frame
// signed, bit 1 makes it a server message, bit 2 queues shares after it.
#include <sys/socket.h>

#include <memory>

#include "fuzz_support.h"
#include "orvel/messages.h"
#include "orvel/session.h"
#include "orvel/session_testing.h"
#include "orvel/shared.h"
#include "rpc/testing/scripted_node.h"

namespace {

using namespace kovan_gateway;
using namespace kovan_gateway::orvel;

void decode_all(std::span<const uint8_t> p) {
  if (auto split = parse_coinbaser_response(p)) {
    FUZZ_CHECK(split->outputs.size() <= CoinbaserSplit::kMaxOutputs);
    uint64_t sum = 0;
    for (const auto& o : split->outputs) {
      FUZZ_CHECK(o.script.size() >= 2 && o.script.size() <= 64);
      FUZZ_CHECK(o.value <= split->total - sum);
      sum += o.value;
    }
  }
  if (auto r = parse_share_response(p)) {
    if (r->abw) FUZZ_CHECK(r->abw->first <= 15);
    if (auto reason = r->verdict.reason()) (void)reject_reason_name(*reason);
  }
  if (auto c = parse_pool_configuration_v1(p)) {
    FUZZ_CHECK(c->payout_script.size() <= 83 && kovan::is_valid_utf8(c->tag));
    const PoolParams params = pool_params_from_v1(*c);
    FUZZ_CHECK((params.min_diff & (params.min_diff - 1)) == 0);
  }
  if (auto c = parse_pool_configuration_v3(p)) {
    FUZZ_CHECK(c->payout_script.size() <= 83 && kovan::is_valid_utf8(c->tag));
    const PoolParams params = pool_params_from_v3(*c);
    FUZZ_CHECK((params.min_diff & (params.min_diff - 1)) == 0);
  }
  if (auto m = parse_migration_request(p)) {
    if (auto* t = std::get_if<MigrationTarget>(&*m)) {
      FUZZ_CHECK(!t->host.empty() && t->host.find('\0') == std::string::npos && t->port != 0);
    }
  }
  if (auto r = parse_abw_candidate_receipt(p)) FUZZ_CHECK(r->slot < 16);
  if (auto r = parse_abw_activation(p)) FUZZ_CHECK(r->slot < 16);
  if (auto r = parse_abw_assignment(p)) FUZZ_CHECK(r->slot < 16);
  if (auto r = parse_abw_reveal(p)) FUZZ_CHECK(r->slot < 16);
}

// Jobs in slots 0 to 2 (none, a few and many transactions), made once.
const std::vector<JobPtr>& jobs() {
  static const std::vector<JobPtr> made = {orvel::testing::make_job(0, 1, 0), orvel::testing::make_job(1, 2, 3),
                                           orvel::testing::make_job(2, 3, 40)};
  return made;
}

std::shared_ptr<kovan::rpc::ScriptedNode> node() {
  static const auto n = [] {
    auto scripted = std::make_shared<kovan::rpc::ScriptedNode>();
    scripted->on("getblock", [](const kovan::rpc::NodeCall&) { return kovan::rpc::NodeReply::result("00abcd"); });
    return scripted;
  }();
  return n;
}

void drain(int fd) {
  uint8_t buf[1 << 16];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (kovan::fuzz::format_every_log_line(), kovan::orvel::ensure_sodium(), true);
  (void)ready;
  kovan::fuzz::InputReader in(data, size);
  const uint8_t setup = in.byte();

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  kovan::net::OwnedFd peer(fds[1]);
  const int big = 1 << 20;
  (void)::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  auto stream = kovan::net::PolledStream::create(kovan::net::OwnedFd(fds[0]));
  FUZZ_CHECK(stream.ok());

  auto shared = OrvelShared::create(8, 16, TemplateSignal::create(), node()->client());
  for (const auto& j : jobs()) shared->store_job(j);
  {
    auto request = std::make_shared<CoinbaserRequest>(jobs()[1]->tmpl().prev_hash, 312500000);
    *kovan::lock_or_recover(shared->coinbaser_request) = request;
  }
  SessionSettings settings;
  settings.payee = "bc1qpayee";
  settings.pass_workers = true;
  settings.protocol_v3 = (setup & 0x01) != 0;
  if ((setup & 0x02) != 0) settings.expected_pool_name = "Test Pool";
  ClientState client(Identity::from_seeds(Key32{1}, Key32{2}), Identity::from_seeds(Key32{3}, Key32{4}), 7);
  client.established = true;
  SessionTiming timing;
  timing.write_timeout = std::chrono::milliseconds(100);
  PoolSession session(std::move(stream).value(), client, 8, kovan::SystemClock::instance().steady(), settings, shared,
                      Identity::from_seeds(Key32{5}, Key32{6}), 0, timing);

  while (!in.empty()) {
    const uint8_t flags = in.byte();
    const uint16_t length = in.u16();
    const std::vector<uint8_t> payload = kovan::fuzz::exact_copy(in.take(length));
    decode_all(payload);
    kovan::orvel::Header h{static_cast<uint32_t>(payload.size()),
                           0,
                           (flags & 0x01) != 0,
                           false,
                           true,
                           (flags & 0x02) != 0 ? kovan::orvel::kFrameServerMessage : kovan::orvel::kFrameMining};
    const auto handled = session.dispatch(h, payload);
    drain(peer.get());
    if (!handled) {
      FUZZ_CHECK(!handled.error().display().empty());
      break;  // the session ends here
    }
    if ((flags & 0x04) != 0) {
      for (const auto& j : jobs())
        shared->queue_pool_share(orvel::testing::make_share(j, "rig" + std::to_string(flags)));
      (void)session.send_queued_shares();
      drain(peer.get());
    }
    if (auto params = shared->pool_params()) {
      // What is in force can be paid by a coinbase.
      FUZZ_CHECK(!params->payout_script.empty() && params->payout_script.size() <= kMaxPayoutScript);
    }
  }
  return 0;
}
