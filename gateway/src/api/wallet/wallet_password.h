// The wallet's spending passphrase, which the node keeps (its wallet
// encryption): setting a first one on a wallet that has none (POST
// "/api/wallet/password/set", answered with a fresh backup, since
// encrypting makes new keys) and changing it (POST
// "/api/wallet/password/change"). The gateway never stores or checks a
// passphrase itself; it only counts the node's wrong-passphrase answers in
// the shared lock-out.
//
// Runs on the dashboard's one request thread with the lock-out lock held by
// the caller for the whole operation. Passphrases travel in `Secret`
// values and through the node client's secret calls; none is logged.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/wallet/wallet_state.h"
#include "rpc/rpc_client.h"
#include "util/clock.h"

namespace kovan_gateway::api::wallet {

inline constexpr size_t kMinPassphraseChars = 8;
inline constexpr size_t kMaxPassphraseBytes = 1024;
// Encrypting a wallet or changing its passphrase rewrites every key.
inline constexpr std::chrono::seconds kPassphraseCallTimeout{180};

// A new passphrase: at least 8 characters (Unicode scalar values) and at
// most 1024 bytes of UTF-8; else the 400 refusal.
std::optional<WalletError> check_password_length(std::string_view passphrase);

// "encryptwallet" with the new passphrase on a wallet without one, then a
// fresh backup ({"ok": true, "backup": text}, marked secret) read with it.
// Refused while the lock-out runs, before the wallet is encrypted: the new
// keys would otherwise come without their backup.
WalletReply set_spending_password(const kovan::rpc::RpcClient& node, const std::string& wallet_name,
                                  std::string_view payout_address, const Secret& passphrase, PassphraseLockout& lockout,
                                  const kovan::Clock& clock);

// "walletpassphrasechange" [old, new]; a wrong old passphrase (node code
// -14) counts towards the lock-out: 401 "The current password is wrong.".
WalletReply change_spending_password(const kovan::rpc::RpcClient& node, const std::string& wallet_name,
                                     const Secret& old_passphrase, const Secret& new_passphrase,
                                     PassphraseLockout& lockout, const kovan::Clock& clock);

}  // namespace kovan_gateway::api::wallet
