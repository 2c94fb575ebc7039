// The wallet backup (POST "/api/wallet/backup"): every private descriptor
// of the selected wallet as one plain text that the restore reads back. A
// wallet with a passphrase is unlocked for the read with the operator's
// passphrase (under the wrong-passphrase lock-out) and locked again at once.
//
// The texts made here hold private keys: they are read with the node
// client's secret call, never logged or quoted in an error, the node's
// answer is wiped once the text is made, and the reply is marked secret.
// Runs on the dashboard's one request thread with the lock-out lock held by
// the caller for the whole operation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/wallet/wallet_state.h"
#include "rpc/rpc_client.h"
#include "util/clock.h"

namespace kovan_gateway::api::wallet {

// The node unlocks a wallet for this long for one read or signing step.
inline constexpr int kUnlockSeconds = 20;

// The dashboard-or-admin check of the request being served: none to go on,
// or the refusal to answer with unchanged.
using AccessCheck = std::function<std::optional<WalletReply>()>;

// The route's operation. `password` is the body's "password" (empty when
// missing or not a string). For a wallet without a passphrase, a request
// that carried a password must pass `access` before anything is read (the
// router skipped its own check for it); an empty `access` means the router
// has already run the check. The reply is {"ok": true, "backup": text}
// (marked secret), a failure, or the refusal of `access`.
WalletReply make_wallet_backup(const kovan::rpc::RpcClient& node, const std::string& wallet_name,
                               std::string_view payout_address, const Secret& password, PassphraseLockout& lockout,
                               const kovan::Clock& clock, const AccessCheck& access);

// Lock-out check, "walletpassphrase" [passphrase, 20], the descriptors,
// "walletlock" []. A wrong passphrase (node code -14) counts towards the
// lock-out and gives 401 "Wrong wallet password."; an accepted one clears it.
// The result is the caller's to wipe (kovan::rpc::wipe_json).
WalletResult<Json> export_private_descriptors(const kovan::rpc::RpcClient& wallet, const Secret& passphrase,
                                              PassphraseLockout& lockout, const kovan::Clock& clock);

// "listdescriptors" [true]; a failure is mapped by node_error_reply.
WalletResult<Json> list_private_descriptors(const kovan::rpc::RpcClient& wallet);

// The backup text: the warning box, the wallet, the payout address (when
// set), the time made, the restore hint, then a label line and the
// descriptor for each descriptor in the node's order. Made in one buffer
// sized up front, so no partial copy is left in freed memory.
std::string render_backup_text(std::string_view wallet_name, std::string_view payout_address, const Json& descriptors,
                               uint64_t made_unix);

}  // namespace kovan_gateway::api::wallet
