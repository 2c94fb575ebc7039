// The dashboard's view of the node wallet and what every wallet operation
// shares: the selected wallet, the last restore, the prepared send and the
// wrong-passphrase lock-out (`WalletState`), the failure value of an
// operation (`WalletError`) and the reply built from it (`WalletReply`),
// the expiry of a prepared send and the release of the coins it reserved.
//
// Thread-safety: each part of `WalletState` sits behind its own mutex,
// always taken with kovan::lock_or_recover. Where two are held at once the
// pending-send lock comes first and the lock-out lock inside it, never the
// other way. `expire_pending_send` holds the pending-send lock across its
// node call; the lock-out is held by the caller across every operation that
// sends a passphrase, so uses, refusals and counts are serialised. The
// free functions keep no state.
//
// Secrets (passphrases, backup texts, descriptors) travel in `Secret`
// values and replies marked `secret`; none of them is logged or put into an
// error text, and their buffers are wiped when they go.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/rpc_client.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"

namespace kovan_gateway::api::wallet {

using Json = kovan::rpc::Json;

inline constexpr const char* kLogTarget = "kovan_gateway::api::wallet";

// A prepared send lives this long; exactly this old still counts as young.
inline constexpr std::chrono::seconds kPendingSendLifetime{300};

// The failure of a wallet operation: the HTTP status and the text the
// operator sees.
struct WalletError {
  uint16_t status = 500;
  std::string message;
  bool operator==(const WalletError&) const = default;
};

template <class T>
using WalletResult = kovan::Result<T, WalletError>;

// What a wallet route answers: the status and the JSON body, sent with the
// dashboard's JSON reply helper. A `secret` reply carries a backup text:
// the sender must not keep it and wipes it once sent (`wipe_reply`).
struct WalletReply {
  uint16_t status = 200;
  Json body;
  bool secret = false;
};

// Success: the value with status 200. Failure: {"ok": false, "error": text}
// with the error's status.
WalletReply wallet_reply(WalletResult<Json> result);
WalletReply error_reply(const WalletError& error);

// Wipes the strings of the reply's body (after it was sent).
void wipe_reply(WalletReply& reply);

// A passphrase (or other secret text) taken out of a request. Its bytes are
// wiped when it is destroyed or moved from; it cannot be copied.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) : text_(text) {}
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

// The body's `key` when it is a JSON string, else the empty secret; the
// body's own copy is wiped, so the request value no longer holds it.
Secret take_secret(Json& body, std::string_view key);

// The prepared send of the two-step send.
struct PendingSend {
  std::string id;               // 32 lower-case hexadecimal characters
  std::string wallet;           // the wallet's name at prepare time
  std::string psbt;             // the funded, unsigned PSBT as the node returned it
  std::string address;          // the destination, trimmed
  Json inputs = Json::array();  // {"txid", "vout"} per input, in input order
  kovan::SteadyTime created{};
  int64_t amount_sats = 0;  // paid to the address (1 or more)
  int64_t fee_sats = 0;     // the node's fee (0 or more)
  // What the funded transaction pays, output by output in order, as
  // {"address": text or null, "sats": n}: the signed transaction must pay
  // exactly this, so that signing cannot move a coin that was not shown.
  Json outputs = Json::array();
};

// The wrong-passphrase lock-out, one for every wallet. From the fifth
// wrong passphrase in a row each one locks passphrase use for
// min(60 s x 2^(n - 5), 3600 s); an expired lock keeps the count, so the
// next wrong one locks again at once. An accepted passphrase clears it.
struct PassphraseLockout {
  std::optional<kovan::SteadyTime> locked_until;
  uint32_t failures = 0;

  // 429 "Too many wrong passwords. Try again in {} seconds." while locked
  // (whole seconds left, at least 1); a refused attempt is not counted.
  std::optional<WalletError> refusal(kovan::SteadyTime now) const;
  // One wrong passphrase; `now` is read after the node's answer.
  void record_failure(kovan::SteadyTime now);
  void clear();

  // The lock that the n-th wrong passphrase in a row starts (0 s below 5).
  static std::chrono::seconds lock_length(uint32_t n);
};

struct WalletState {
  explicit WalletState(std::string wallet_name, const kovan::Clock& clock = kovan::SystemClock::instance());
  WalletState(const WalletState&) = delete;
  WalletState& operator=(const WalletState&) = delete;

  // The lock-out's and the prepared send's clock (monotonic part only).
  const kovan::Clock& clock;
  // How long a prepared send stays valid: kPendingSendLifetime, shorter only
  // for functional tests (set once at start-up, before any request).
  std::chrono::milliseconds pending_send_lifetime = kPendingSendLifetime;
  // The last restore's state: JSON null until the first one starts. The
  // restore thread holds its own reference.
  std::shared_ptr<kovan::Mutex<Json>> import_job;
  kovan::Mutex<std::string> selected_wallet;  // may be empty
  kovan::Mutex<std::optional<PendingSend>> pending_send;
  kovan::Mutex<PassphraseLockout> passphrase_lockout;
};

// The selected wallet's name, or the 400 reply "No wallet selected
// (bitcoind.wallet_name is empty)." for an empty one.
kovan::Result<std::string, WalletReply> selected_wallet(WalletState& state);

// Drops the prepared send (only one older than its lifetime, 300 s, when
// `only_if_old`)
// and releases its coins through `node`; holds the pending-send lock
// across that call.
void expire_pending_send(const kovan::rpc::RpcClient& node, WalletState& state, bool only_if_old);

// The pending send when the body's "id" (a JSON string, else empty) equals
// its id, compared in constant time; else null.
const PendingSend* pending_send_id_matches(const std::optional<PendingSend>& pending, const Json& body);

// "lockunspent" [true, inputs] on the send's wallet; a failure is only
// logged. Nothing for an empty input list.
void release_reserved_coins(const kovan::rpc::RpcClient& node, const PendingSend& send);

// {"txid", "vout"} of every element of the transaction's "vin" (null for a
// missing key), in order; an empty array without a "vin" array.
Json outpoints_of(const Json& tx);

}  // namespace kovan_gateway::api::wallet
