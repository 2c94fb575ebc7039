/*
 * Builds the wallet backup reply. make_wallet_backup asks the node whether the wallet has a
 * passphrase and takes one of two paths: unlock, read and relock under the lock-out, or a plain
 * read after the access check when a password was sent. Both end in the same private descriptor
 * list, which is rendered to text and then wiped. The order matters: refusals come before secrets
 * are read, and the relock follows the read whether or not it succeeded.
 */
#include "api/wallet/wallet_backup.h"

#include <array>

#include "api/wallet/node_errors.h"
#include "api/wallet/wallet_status.h"
#include "util/log.h"

namespace kovan_gateway::api::wallet {

namespace {

constexpr std::array<std::string_view, 5> kBox = {
    "############################################################",
    "#  TOVIK QEN WALLET BACKUP -- KEEP THIS SECRET AND SAFE.     #",
    "#  Anyone who sees the lines below can take your coins.     #",
    "#  Nobody can recover them for you if you lose this.        #",
    "############################################################",
};
constexpr std::string_view kRestoreHint =
    "To restore: paste this whole file into the Wallet tab's Import box on any Tovik QEN node.";

// Only a JSON boolean counts; the string "true" or a missing key reads as false.
bool flag_is_true(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// Activity decides first: an entry that is internal but not active is still labelled older.
std::string_view label_of(const Json& entry) {
  if (!entry.is_object() || !flag_is_true(entry, "active")) return "older (still watched)";
  return flag_is_true(entry, "internal") ? "active change" : "active receive";
}

// The view points into `entry`, which must outlive it. A malformed entry gives an empty view, so
// its label line is still written, with a blank line below.
std::string_view desc_of(const Json& entry) {
  if (!entry.is_object()) return {};
  auto it = entry.find("desc");
  if (it == entry.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

const Json* descriptor_list(const Json& result) {
  if (!result.is_object()) return nullptr;
  auto it = result.find("descriptors");
  return it != result.end() && it->is_array() ? &*it : nullptr;
}

// "walletlock" after a step that unlocked the wallet; a failure is only
// logged (the node relocks by itself after kUnlockSeconds).
void relock(const kovan::rpc::RpcClient& wallet) {
  auto locked = wallet.call("walletlock", Json::array());
  if (!locked) {
    KLOG_WARN(kLogTarget, "walletlock failed after a signing step ({}); the node relocks by itself in {}s",
              locked.error().display(), kUnlockSeconds);
  }
}

}  // namespace

std::string render_backup_text(std::string_view wallet_name, std::string_view payout_address, const Json& descriptors,
                               uint64_t made_unix) {
  const std::string made = fmt::format("Made: {}", made_unix);
  const Json* list = descriptor_list(descriptors);
  // This sum must match the lines written below, or the string could grow and leave a copy of the
  // keys in freed memory. 8 and 23 are the lengths of the "Wallet: " and payout prefixes, and each
  // lone 1 is a line end; for the wallet "main" the line takes 8 + 4 + 1 = 13.
  size_t size = 0;
  for (auto line : kBox) size += line.size() + 1;
  size += 1 + 8 + wallet_name.size() + 1;
  if (!payout_address.empty()) size += 23 + payout_address.size() + 1;
  size += made.size() + 1 + 1 + kRestoreHint.size() + 1 + 1;
  if (list) {
    for (const auto& entry : *list) size += 2 + label_of(entry).size() + 1 + desc_of(entry).size() + 1;
  }

  std::string text;
  text.reserve(size);
  auto line = [&text](std::string_view a, std::string_view b = {}) {
    text.append(a);
    text.append(b);
    text.push_back('\n');
  };
  for (auto box : kBox) line(box);
  line("");
  line("Wallet: ", wallet_name);
  if (!payout_address.empty()) line("Mining payout address: ", payout_address);
  line(made);
  line("");
  line(kRestoreHint);
  line("");
  if (list) {
    for (const auto& entry : *list) {
      line("# ", label_of(entry));
      line(desc_of(entry));
    }
  }
  return text;
}

WalletResult<Json> list_private_descriptors(const kovan::rpc::RpcClient& wallet) {
  auto listed = wallet.call_secret("listdescriptors", Json::array({true}));
  if (!listed) return kovan::Err(node_error_reply(listed.error()));
  return std::move(listed).value();
}

WalletResult<Json> export_private_descriptors(const kovan::rpc::RpcClient& wallet, const Secret& passphrase,
                                              PassphraseLockout& lockout, const kovan::Clock& clock) {
  // Checked before the node is called, so a locked-out caller cannot test even a correct
  // passphrase.
  if (auto refused = lockout.refusal(clock.steady())) return kovan::Err(std::move(*refused));
  auto unlocked = wallet.call_secret("walletpassphrase", Json::array({passphrase.text(), kUnlockSeconds}));
  if (!unlocked) {
    // Only the wrong-passphrase code counts as a guess; a transport failure or another node error
    // leaves the count as it was.
    if (rpc_error_code(unlocked.error()) == kRpcWalletPassphraseIncorrect) {
      lockout.record_failure(clock.steady());
      return kovan::Err(WalletError{401, "Wrong wallet password."});
    }
    return kovan::Err(node_error_reply(unlocked.error()));
  }
  lockout.clear();
  auto read = list_private_descriptors(wallet);
  // Relock before looking at `read`: returning early on a failed read would leave the wallet open
  // for up to kUnlockSeconds.
  relock(wallet);
  return read;
}

WalletReply make_wallet_backup(const kovan::rpc::RpcClient& node, const std::string& wallet_name,
                               std::string_view payout_address, const Secret& password, PassphraseLockout& lockout,
                               const kovan::Clock& clock, const AccessCheck& access) {
  auto wallet = node.for_wallet(wallet_name);
  if (!wallet) return error_reply(node_error_reply(wallet.error()));
  auto has_password = wallet_has_password(*wallet);
  if (!has_password) return error_reply(has_password.error());

  WalletResult<Json> descriptors = Json(nullptr);
  if (*has_password) {
    // Refused here, before the lock-out, so an empty password is not counted as a wrong one.
    if (password.empty()) return error_reply({400, "Type the wallet password to make a backup."});
    descriptors = export_private_descriptors(*wallet, password, lockout, clock);
  } else {
    // The router let a request with a password through without its own
    // check; without a passphrase to prove anything, it must pass now.
    if (!password.empty() && access) {
      if (auto refused = access()) return std::move(*refused);
    }
    descriptors = list_private_descriptors(*wallet);
  }
  if (!descriptors) return error_reply(descriptors.error());

  Json body = Json::object();
  body["ok"] = true;
  body["backup"] = render_backup_text(wallet_name, payout_address, *descriptors, clock.unix());
  // Wiped only after rendering, which reads the key texts straight out of this JSON.
  kovan::rpc::wipe_json(*descriptors);
  return WalletReply{200, std::move(body), true};
}

}  // namespace kovan_gateway::api::wallet
