/*
 * Sets or changes a wallet's spending passphrase through the node, and shares one lock-out between
 * both paths. Each path applies the length rule and asks the lock-out before it sends a passphrase
 * to the node. Setting a first passphrase goes on to export the new keys and returns them as a
 * backup, while changing one returns only a plain success. Node answers that passed near a secret
 * are wiped once they are no longer needed.
 */
#include "api/wallet/wallet_password.h"

#include "api/wallet/node_errors.h"
#include "api/wallet/wallet_backup.h"
#include "api/wallet/wallet_status.h"
#include "util/log.h"
#include "util/text.h"

namespace kovan_gateway::api::wallet {

namespace {

// Unicode scalar values of valid UTF-8: every byte that does not continue
// a sequence starts one.
size_t char_count(std::string_view text) {
  size_t n = 0;
  // The top two bits of a continuation byte are 10. For the two bytes C3 A9, C3 masks to C0 and
  // counts, A9 masks to 80 and does not, giving one character.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::optional<WalletError> check_password_length(std::string_view passphrase) {
  // The minimum counts characters and the maximum counts bytes, so seven two-byte letters are
  // refused although they fill 14 bytes.
  if (char_count(passphrase) < kMinPassphraseChars) {
    return WalletError{400, fmt::format("Use at least {} characters.", kMinPassphraseChars)};
  }
  if (passphrase.size() > kMaxPassphraseBytes) return WalletError{400, "That password is too long."};
  return std::nullopt;
}

WalletReply set_spending_password(const kovan::rpc::RpcClient& node, const std::string& wallet_name,
                                  std::string_view payout_address, const Secret& passphrase, PassphraseLockout& lockout,
                                  const kovan::Clock& clock) {
  if (auto refused = check_password_length(passphrase.text())) return error_reply(*refused);
  auto wallet = node.for_wallet(wallet_name);
  if (!wallet) return error_reply(node_error_reply(wallet.error()));
  auto has_password = wallet_has_password(*wallet);
  if (!has_password) return error_reply(has_password.error());
  if (*has_password) return error_reply({409, "This wallet already has a password. Use Change password instead."});
  // Encrypting makes new keys, and their backup is read with the new
  // passphrase under the lock-out: during a lock-out the operator would be
  // left with keys no backup holds.
  if (auto refused = lockout.refusal(clock.steady())) return error_reply(*refused);

  // Nothing below undoes the encryption, so the refusals that can be foreseen have to stay above
  // this call.
  auto encrypted =
      wallet->with_timeout(kPassphraseCallTimeout).call_secret("encryptwallet", Json::array({passphrase.text()}));
  if (!encrypted) return error_reply(node_error_reply(encrypted.error()));
  kovan::rpc::wipe_json(*encrypted);
  KLOG_INFO(kLogTarget, "Wallet {}: spending password set (new seed, new backup issued)",
            kovan::escape_control(wallet_name));

  auto descriptors = export_private_descriptors(*wallet, passphrase, lockout, clock);
  if (!descriptors) return error_reply(descriptors.error());
  Json body = Json::object();
  body["ok"] = true;
  body["backup"] = render_backup_text(wallet_name, payout_address, *descriptors, clock.unix());
  kovan::rpc::wipe_json(*descriptors);
  return WalletReply{200, std::move(body), true};
}

WalletReply change_spending_password(const kovan::rpc::RpcClient& node, const std::string& wallet_name,
                                     const Secret& old_passphrase, const Secret& new_passphrase,
                                     PassphraseLockout& lockout, const kovan::Clock& clock) {
  if (auto refused = check_password_length(new_passphrase.text())) return error_reply(*refused);
  if (auto refused = lockout.refusal(clock.steady())) return error_reply(*refused);
  auto wallet = node.for_wallet(wallet_name);
  if (!wallet) return error_reply(node_error_reply(wallet.error()));
  auto changed =
      wallet->with_timeout(kPassphraseCallTimeout)
          .call_secret("walletpassphrasechange", Json::array({old_passphrase.text(), new_passphrase.text()}));
  if (!changed) {
    // Only this code counts as a guess. Timeouts and other node errors say nothing about the old
    // passphrase and must not bring the lock-out closer.
    if (rpc_error_code(changed.error()) == kRpcWalletPassphraseIncorrect) {
      lockout.record_failure(clock.steady());
      return error_reply({401, "The current password is wrong."});
    }
    return error_reply(node_error_reply(changed.error()));
  }
  kovan::rpc::wipe_json(*changed);
  // An accepted old passphrase ends the run of failures, so earlier typing mistakes do not add up
  // with later ones.
  lockout.clear();
  KLOG_INFO(kLogTarget, "Wallet {}: spending password changed", kovan::escape_control(wallet_name));
  return WalletReply{200, Json{{"ok", true}}};
}

}  // namespace kovan_gateway::api::wallet
