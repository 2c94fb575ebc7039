// The wallet restore (POST "/api/wallet/import"): a pasted backup (the
// backup text, any text that carries descriptors in its lines, or the JSON
// of the node's "listdescriptors") becomes a new blank descriptor wallet on
// the node with the same keys. The private descriptors are read out of the
// paste, the other script types of a single-key account are added, the node
// checks every descriptor, the wallet is created, and the import with its
// rescan runs on a thread of its own ("wallet-import"), since a rescan can
// take hours. The new wallet is not selected.
//
// Progress and outcome go into the import-job value of `WalletState`,
// which the wallet status shows; only the "api" thread starts imports, and
// the job's lock is never held across a node call.
//
// The paste holds private keys: they reach the node only through the
// client's secret calls, no log line or error text shows one (a node's
// message that quotes a key has it cut out), and the buffers that held
// them are wiped when the import is done.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/wallet/wallet_state.h"
#include "rpc/rpc_client.h"
#include "util/clock.h"

namespace kovan_gateway::api::wallet {

inline constexpr size_t kMaxWalletNameLength = 40;
inline constexpr std::chrono::seconds kCreateWalletTimeout{180};
inline constexpr std::chrono::seconds kImportTimeout{43200};
// The rescan of a pruned node starts this long after the time of its oldest
// kept block (the node's own margin around a key's creation time).
inline constexpr uint64_t kPrunedRescanMargin = 8100;
// Each ranged descriptor is imported with this range of indexes.
inline constexpr int kImportRangeEnd = 999;

// One descriptor to restore: its text without the checksum, and its flags.
struct DescriptorEntry {
  std::string desc;
  bool internal = false;
  bool active = true;
  bool operator==(const DescriptorEntry&) const = default;
};

// The entries of a paste, with the script-type variants of each single-key
// account added; or the 400 refusal (unreadable JSON, a descriptor without
// private keys, nothing found, a seed phrase).
WalletResult<std::vector<DescriptorEntry>> parse_backup_text(std::string_view text);

// The seven other script types (pkh, sh(wpkh), wpkh, tr on the receive and
// change chains) of a "wpkh(xprv/84h/coin'/account'/0/*)" descriptor; empty
// for anything else.
std::vector<std::string> derive_descriptor_variants(std::string_view desc);

// The node checks every entry ("getdescriptorinfo"), the wallet is created
// ("createwallet", blank, with private keys, 180 s), and its client (43200
// s) comes back with one "importdescriptors" request per entry, all with
// the same rescan start (0, or the pruned node's oldest block time + 8100).
struct RestorePlan {
  kovan::rpc::RpcClient wallet;
  Json requests;  // array
};
WalletResult<RestorePlan> restore_wallet_from_descriptors(const kovan::rpc::RpcClient& node, const std::string& name,
                                                          const std::vector<DescriptorEntry>& entries);

// The texts of the failed elements of an "importdescriptors" result.
std::vector<std::string> import_error_texts(const Json& result);

// "importdescriptors" with the requests; none on success, else the failure
// text for the operator.
std::optional<std::string> import_descriptors(const kovan::rpc::RpcClient& wallet, const Json& requests);

// The body of the "wallet-import" thread: the import, then "finished" and
// "done" or "failed" (with "error") in the job. Wipes the requests.
void run_wallet_import(const kovan::rpc::RpcClient& wallet, Json requests, const std::string& name,
                       kovan::Mutex<Json>& job, const kovan::Clock& clock);

// Starts a thread: the name and its body (kovan::spawn_named in the
// gateway; tests run the body in place).
using ThreadStarter = std::function<void(std::string name, std::function<void()> body)>;

// The route, after its access check: checks the body ("confirm_qen", the
// name, no such wallet yet, no import running), reads the paste, creates
// the wallet and starts the import; {"ok": true, "wallet", "descriptors"}.
WalletReply start_wallet_import(const kovan::rpc::RpcClient& node, WalletState& state, Json& body,
                                const ThreadStarter& start_thread);

// A node's message with every extended private key in it cut to its
// prefix ("xprv..."), for texts that the operator sees or the log keeps.
std::string redact_private_keys(std::string_view text);

}  // namespace kovan_gateway::api::wallet
