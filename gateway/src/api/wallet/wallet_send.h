// The two-step send from the selected wallet. Prepare has the node fund an
// unsigned transaction (a PSBT) to one address and reserve its inputs, reads
// the amount and the fee back and keeps the prepared send as the one
// `PendingSend`; confirm, within its lifetime and with the spending
// passphrase, has the node sign that very transaction, checks the signed
// transaction against the prepared one (the amount to the address, the same
// inputs, every output and so the fee) and only then tests and broadcasts
// it. Cancel drops the prepared send. Every failure that ends a send frees
// the coins it reserved.
//
// The node holds the keys and signs; the gateway never sees a private key.
// The routes run on the dashboard's one request thread. The confirmation
// holds the pending-send lock and inside it the lock-out lock across its
// node calls; prepare holds no wallet lock while it talks to the node.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/wallet/wallet_state.h"
#include "rpc/rpc_client.h"
#include "util/clock.h"

namespace kovan_gateway::api::wallet {

// Fee rates the operator may give, in sat/vB.
inline constexpr double kMinFeeRate = 1.0;
inline constexpr double kMaxFeeRate = 500.0;

// The environment variable through which functional tests shorten the
// lifetime of a prepared send: whole milliseconds, e.g. "3000".
inline constexpr const char* kSendLifetimeEnvVar = "KOVAN_TEST_WALLET_SEND_LIFETIME";

// The lifetime a value of kSendLifetimeEnvVar asks for (none: unset, empty
// or not a positive number of milliseconds).
std::optional<std::chrono::milliseconds> send_lifetime_from_env(const char* value);

struct SendRequest {
  std::optional<int64_t> amount;   // satoshis; none: everything spendable
  std::string address;             // trimmed
  std::optional<double> fee_rate;  // sat/vB; none: the node's estimate
};

// The prepare body: "amount" exactly "max" or an amount text, "address"
// (trimmed), "fee_rate" when a JSON number. An amount that is no string or
// does not parse gives 400 "Type an amount like 1.5 (up to 8 decimals), or
// use Max.".
WalletResult<SendRequest> send_request_of(const Json& body);

// Satoshis that the decoded transaction's outputs pay to `address`; none
// when no output pays it, "vout" is no array, or a paying output's value
// cannot be read.
std::optional<int64_t> amount_paid_to(const Json& tx, std::string_view address);

// {"txid", "vout"} of every input of a PSBT's unsigned transaction, read
// without the node (for freeing the coins of a PSBT the node funded but
// cannot decode); none for a text that is no PSBT.
std::optional<Json> psbt_outpoints(std::string_view psbt_base64);

struct PreparedSend {
  PendingSend pending;
  Json reply;  // {"ok", "id", "address", "amount", "fee", "total", "fee_rate", "send_max", "expires_in"}
};

// Funds the send on the node and reads it back. `expires_in` is the
// prepared send's lifetime, shown to the operator.
WalletResult<PreparedSend> prepare_send(const kovan::rpc::RpcClient& node, const std::string& wallet_name,
                                        const SendRequest& request, std::string id, const kovan::Clock& clock,
                                        std::chrono::seconds expires_in);

// Unlocks, signs, relocks, checks the signed transaction against `send`,
// tests and broadcasts it: {"ok": true, "txid", "amount", "fee"}. A wrong
// passphrase is 401 and a running lock-out 429 (the send may be tried
// again); any other failure ends the send.
WalletResult<Json> confirm_send(const kovan::rpc::RpcClient& node, const PendingSend& send, const Secret& passphrase,
                                PassphraseLockout& lockout, const kovan::Clock& clock);

// POST "/api/wallet/send/prepare": the selected wallet, the body's send,
// any earlier prepared send dropped, then `prepare_send` with `id`; the new
// send is kept in the pending-send slot.
WalletReply send_prepare(const kovan::rpc::RpcClient& node, WalletState& state, const Json& body, std::string id);

// POST "/api/wallet/send/confirm": a send older than its lifetime dropped,
// then, under the pending-send lock, the body's "id" must name the pending
// send (else 410), and under the lock-out lock `confirm_send` with the
// body's "password". The slot is cleared on success and, with the coins
// freed, on every failure but 401 and 429.
WalletReply send_confirm(const kovan::rpc::RpcClient& node, WalletState& state, Json& body);

// POST "/api/wallet/send/cancel": drops any prepared send; {"ok": true}.
WalletReply send_cancel(const kovan::rpc::RpcClient& node, WalletState& state);

}  // namespace kovan_gateway::api::wallet
