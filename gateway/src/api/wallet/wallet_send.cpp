/*
 * Carries a payment through two requests that share one slot, `state.pending_send`. Preparing has
 * the node fund a PSBT and records the address, amounts, inputs and outputs read back from it;
 * confirming signs that PSBT, reads the result with the same helpers and broadcasts only if both
 * readings agree. Coins are reserved from the moment of funding, so each path that gives up a send
 * after that has to free them. `prepare_send` does so for its own failures, while `confirm_send`
 * leaves it to `send_confirm`, which decides by the status.
 */
#include "api/wallet/wallet_send.h"

#include <charconv>
#include <cmath>

#include "api/wallet/amounts.h"
#include "api/wallet/node_errors.h"
#include "api/wallet/wallet_backup.h"
#include "api/wallet/wallet_status.h"
#include "update/manifest.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/text.h"

namespace kovan_gateway::api::wallet {

namespace {

constexpr std::string_view kAmountRefusal = "Type an amount like 1.5 (up to 8 decimals), or use Max.";
constexpr std::string_view kExpired = "That send expired or was replaced. Nothing was sent -- start again.";

// Null for a missing key and also for a value that is no object, so a reply of an unexpected shape
// does not throw. The pointer points into `object` and is valid only as long as that lives.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing key and an explicit null look alike, so a test such as `!= Json(true)` refuses in both
// cases.
Json member_or_null(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v ? *v : Json(nullptr);
}

std::string string_or_empty(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The "address" of an output's "scriptPubKey", or null.
Json output_address(const Json& output) {
  const Json* spk = member(output, "scriptPubKey");
  return spk ? member_or_null(*spk, "address") : Json(nullptr);
}

// What a decoded transaction pays, output by output: {"address", "sats"}
// (null where the node gives no address or an unreadable value).
Json outputs_of(const Json& tx) {
  Json out = Json::array();
  const Json* vout = member(tx, "vout");
  if (!vout || !vout->is_array()) return out;
  for (const auto& o : *vout) {
    Json entry = Json::object();
    entry["address"] = output_address(o);
    // An unreadable value becomes null and the entry stays, so entry i still describes output i
    // when two lists are compared.
    auto sats = coins_to_sats(member_or_null(o, "value"));
    entry["sats"] = sats ? Json(*sats) : Json(nullptr);
    out.push_back(std::move(entry));
  }
  return out;
}

// The sum of the outputs' satoshis; none when one cannot be read.
std::optional<int64_t> total_of(const Json& outputs) {
  int64_t total = 0;
  for (const auto& o : outputs) {
    // `at` relies on `outputs_of` having written "sats" into each entry. An empty list sums to 0,
    // which is different from none.
    const Json& sats = o.at("sats");
    if (!sats.is_number_integer()) return std::nullopt;
    total += sats.get<int64_t>();  // each is at most 21e6 coins: no overflow for any real transaction
  }
  return total;
}

// Its text promises that nothing was sent, so it may be used only before sendrawtransaction.
WalletError refused(std::string_view reason) {
  return WalletError{500, fmt::format("Refused to broadcast: {}. Nothing was sent.", reason)};
}

// "walletlock" after the signing step; the node relocks by itself anyway.
void relock(const kovan::rpc::RpcClient& wallet) {
  // A failure is logged and goes no further: it must not change the outcome of the send.
  auto locked = wallet.call("walletlock", Json::array());
  if (!locked) {
    KLOG_WARN(kLogTarget, "walletlock failed after a signing step ({}); the node relocks by itself in {}s",
              locked.error().display(), kUnlockSeconds);
  }
}

// Frees the inputs of a funded PSBT that could not be read back.
void release_psbt_inputs(const kovan::rpc::RpcClient& node, const std::string& wallet_name, std::string_view psbt) {
  // Does nothing when the text cannot be parsed. Otherwise a partial record with just the wallet
  // and the inputs is built, since no full pending send exists yet at this stage.
  auto inputs = psbt_outpoints(psbt);
  if (!inputs) return;
  PendingSend funded;
  funded.wallet = wallet_name;
  funded.inputs = std::move(*inputs);
  release_reserved_coins(node, funded);
}

// A little-endian reader over the bytes of a PSBT.
struct Reader {
  // Held by reference, so the vector must outlive the reader.
  const std::vector<uint8_t>& bytes;
  // Never passes bytes.size(), which keeps the subtraction in `take` from wrapping.
  size_t at = 0;
  bool take(size_t n, const uint8_t** out) {
    // Compares with what is left instead of computing at + n, because a length read from the data
    // can be large enough to overflow that sum. On failure the position does not move.
    if (bytes.size() - at < n) return false;
    *out = bytes.data() + at;
    at += n;
    return true;
  }
  std::optional<uint64_t> compact() {
    const uint8_t* p = nullptr;
    if (!take(1, &p)) return std::nullopt;
    // A first byte below 0xFD is the value itself; 0xFD, 0xFE and 0xFF announce 2, 4 or 8 more
    // bytes. For FD 2C 01 the width is 2 and the loop below builds 0x01, then 0x012C, which is
    // 300.
    size_t width = *p < 0xFD ? 0 : *p == 0xFD ? 2 : *p == 0xFE ? 4 : 8;
    if (width == 0) return *p;
    if (!take(width, &p)) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | p[i];
    return v;
  }
  std::optional<uint32_t> u32() {
    const uint8_t* p = nullptr;
    if (!take(4, &p)) return std::nullopt;
    // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a high top byte
    // shifted by 24 would reach the sign bit.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
};

// Reads only as far as the last input. The unsigned transaction in a PSBT is serialized without
// the witness marker, so the input count directly follows the four version bytes.
std::optional<Json> tx_outpoints(const std::vector<uint8_t>& tx) {
  Reader r{tx};
  const uint8_t* p = nullptr;
  if (!r.take(4, &p)) return std::nullopt;  // version
  auto count = r.compact();
  // Each input takes at least 41 bytes, so a count above the byte length cannot be real and is
  // turned away before the loop.
  if (!count || *count > tx.size()) return std::nullopt;
  Json out = Json::array();
  for (uint64_t i = 0; i < *count; ++i) {
    const uint8_t* txid = nullptr;
    if (!r.take(32, &txid)) return std::nullopt;
    auto vout = r.u32();
    auto script = r.compact();
    // The script is skipped and the sequence number read only to move on to the next input. `vout`
    // and `script` are tested here together, before either is used.
    if (!vout || !script || !r.take(*script, &p) || !r.u32()) return std::nullopt;
    Json o = Json::object();
    // Transaction ids are shown in the reverse of their serialized byte order, so this gives the
    // text form the node uses.
    o["txid"] = kovan::to_hex_reversed({txid, 32});
    o["vout"] = *vout;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

std::optional<std::chrono::milliseconds> send_lifetime_from_env(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  uint64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The whole text must be digits: "3000" passes, while "3000ms", "-1", " 5" and a number too
  // large for 64 bits give none.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms == 0) return std::nullopt;
  // The variable can shorten the lifetime but not extend it beyond kPendingSendLifetime.
  if (ms > static_cast<uint64_t>(std::chrono::milliseconds(kPendingSendLifetime).count())) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

WalletResult<SendRequest> send_request_of(const Json& body) {
  SendRequest request;
  const Json amount = member_or_null(body, "amount");
  // Only the exact text "max" leaves `amount` unset, which later means the whole spendable
  // balance. Any other string has to parse, and a value that is no string is handed on as empty
  // text.
  if (!(amount.is_string() && amount.get_ref<const std::string&>() == "max")) {
    auto sats = parse_amount(amount.is_string() ? std::string_view(amount.get_ref<const std::string&>()) : "");
    if (!sats) return kovan::Err(WalletError{400, std::string(kAmountRefusal)});
    request.amount = *sats;
  }
  const Json address = member_or_null(body, "address");
  // An address that is no string stays empty here and is left for validateaddress to judge.
  if (address.is_string()) request.address = std::string(kovan::trim(address.get_ref<const std::string&>()));
  const Json rate = member_or_null(body, "fee_rate");
  if (rate.is_number()) request.fee_rate = rate.get<double>();
  return request;
}

// The sum stays unset until an output matches, so "does not pay it" differs from "pays it 0".
// Several outputs to the address add up: 40000 and 60000 satoshis give 100000. An unreadable value
// matters only on an output that pays this address.
std::optional<int64_t> amount_paid_to(const Json& tx, std::string_view address) {
  const Json* vout = member(tx, "vout");
  if (!vout || !vout->is_array()) return std::nullopt;
  std::optional<int64_t> sum;
  for (const auto& o : *vout) {
    const Json to = output_address(o);
    if (!to.is_string() || to.get_ref<const std::string&>() != address) continue;
    auto sats = coins_to_sats(member_or_null(o, "value"));
    if (!sats) return std::nullopt;
    sum = sum.value_or(0) + *sats;
  }
  return sum;
}

std::optional<Json> psbt_outpoints(std::string_view psbt_base64) {
  auto bytes = update::base64_decode(psbt_base64);
  static constexpr uint8_t kMagic[] = {'p', 's', 'b', 't', 0xFF};
  // The size test comes first because std::equal would otherwise read past the end of a short
  // text.
  if (!bytes || bytes->size() < sizeof kMagic || !std::equal(kMagic, kMagic + sizeof kMagic, bytes->begin())) {
    return std::nullopt;
  }
  Reader r{*bytes, sizeof kMagic};
  // The global map: the unsigned transaction is the value of the one-byte
  // key 0x00.
  for (;;) {
    // Each round reads one key and its value. A key length of 0 ends the map, so reaching it means
    // there was no unsigned transaction. A round that continues has consumed at least three bytes,
    // so the loop ends on any input.
    auto key_length = r.compact();
    if (!key_length || *key_length == 0) return std::nullopt;
    const uint8_t* key = nullptr;
    if (!r.take(*key_length, &key)) return std::nullopt;
    auto value_length = r.compact();
    const uint8_t* value = nullptr;
    if (!value_length || !r.take(*value_length, &value)) return std::nullopt;
    if (*key_length == 1 && key[0] == 0x00) return tx_outpoints(std::vector<uint8_t>(value, value + *value_length));
  }
}

// All checks of the request come before walletcreatefundedpsbt, while no coins are reserved. Once
// that call has succeeded, each early return has to free the inputs, and a new one added there
// must do the same.
WalletResult<PreparedSend> prepare_send(const kovan::rpc::RpcClient& node, const std::string& wallet_name,
                                        const SendRequest& request, std::string id, const kovan::Clock& clock,
                                        std::chrono::seconds expires_in) {
  auto wallet = node.for_wallet(wallet_name);
  if (!wallet) return kovan::Err(node_error_reply(wallet.error()));
  auto has_password = wallet_has_password(*wallet);
  if (!has_password) return kovan::Err(std::move(has_password).error());
  if (!*has_password) {
    return kovan::Err(
        WalletError{403, "Set a spending password on this wallet first -- Send stays off until it has one."});
  }

  auto valid = node.call("validateaddress", Json::array({request.address}));
  if (!valid) return kovan::Err(node_error_reply(valid.error()));
  // Anything but a literal true refuses, including a reply without "isvalid".
  if (member_or_null(*valid, "isvalid") != Json(true)) {
    return kovan::Err(WalletError{400, "That is not a valid QEN address."});
  }

  double rate = 0;
  if (request.fee_rate) {
    // The finite test is needed because NaN compares false with both limits and would slip
    // through.
    if (!std::isfinite(*request.fee_rate) || *request.fee_rate < kMinFeeRate || *request.fee_rate > kMaxFeeRate) {
      return kovan::Err(WalletError{400, fmt::format("Fee rate must be between 1 and {} sat/vB.", kMaxFeeRate)});
    }
    // Rounds up to three decimals, the finest step the node's fee_rate takes: 1.2341 becomes
    // 1234.1, then 1235, then 1.235. The result is not below the rate asked for, and since the
    // upper limit is a whole number, it cannot be pushed past it.
    rate = std::ceil(*request.fee_rate * 1000.0) / 1000.0;
  } else {
    auto estimate = estimate_fee_rate(node);
    if (!estimate) return kovan::Err(node_error_reply(estimate.error()));
    rate = *estimate;
  }

  int64_t amount = 0;
  if (request.amount) {
    amount = *request.amount;
  } else {
    auto balances = wallet->call("getbalances", Json::array());
    if (!balances) return kovan::Err(node_error_reply(balances.error()));
    const Json* mine = member(*balances, "mine");
    // "trusted" leaves out immature mining rewards and untrusted unconfirmed coins.
    auto spendable = mine ? coins_to_sats(member_or_null(*mine, "trusted")) : std::nullopt;
    if (!spendable || *spendable < 1) {
      return kovan::Err(WalletError{400, "Nothing is spendable yet (mining rewards still unlocking don't count)."});
    }
    amount = *spendable;
  }

  Json options = Json::object();
  options["fee_rate"] = rate;
  // Keeps other funding in this wallet from choosing the same coins between prepare and confirm.
  options["lockUnspents"] = true;
  options["change_type"] = "bech32";
  // For "max" the output equals the whole balance, so nothing is left to pay a fee on top. Index
  // 0, the only output given, bears it instead.
  if (!request.amount) options["subtractFeeFromOutputs"] = Json::array({0});
  Json output = Json::object();
  output[request.address] = format_coins(amount);
  // The empty input list lets the node choose the coins; 0 is the lock time and the final true
  // asks for key derivation data in the PSBT.
  auto funded = wallet->call("walletcreatefundedpsbt",
                             Json::array({Json::array(), Json::array({std::move(output)}), 0, options, true}));
  if (!funded) return kovan::Err(node_error_reply(funded.error()));
  const std::string psbt = string_or_empty(*funded, "psbt");

  auto decoded = node.call("decodepsbt", Json::array({psbt}));
  if (!decoded) {
    // The node reserved the inputs it chose; read them out of the PSBT here
    // so that they are not left reserved.
    release_psbt_inputs(node, wallet_name, psbt);
    return kovan::Err(node_error_reply(decoded.error()));
  }
  const Json tx = member_or_null(*decoded, "tx");

  PreparedSend out;
  PendingSend& p = out.pending;
  p.id = std::move(id);
  p.wallet = wallet_name;
  p.psbt = psbt;
  p.address = request.address;
  // Wallet and inputs must be filled in before the checks below, because releasing the coins works
  // from this record.
  p.inputs = outpoints_of(tx);
  // Steady time, so a change of the system clock neither extends nor cuts the lifetime.
  p.created = clock.steady();
  p.outputs = outputs_of(tx);
  const auto fee = coins_to_sats(member_or_null(*decoded, "fee"));
  const auto paid = amount_paid_to(tx, request.address);
  if (!paid || *paid < 1) {
    release_reserved_coins(node, p);
    return kovan::Err(
        WalletError{500, "The node built a transaction that does not pay that address. Nothing was sent."});
  }
  if (!fee || *fee < 0) {
    release_reserved_coins(node, p);
    return kovan::Err(WalletError{500, "Could not read the fee back from the node. Nothing was sent."});
  }
  // Taken from the built transaction, not from the request. A "max" send of 100000 satoshis with a
  // fee of 200 is recorded and shown as 99800, and the confirmation compares with that figure.
  p.amount_sats = *paid;
  p.fee_sats = *fee;

  Json& reply = out.reply;
  reply = Json::object();
  reply["ok"] = true;
  reply["id"] = p.id;
  reply["address"] = p.address;
  reply["amount"] = format_coins(p.amount_sats);
  reply["fee"] = format_coins(p.fee_sats);
  reply["total"] = format_coins(p.amount_sats + p.fee_sats);
  reply["fee_rate"] = rate;
  reply["send_max"] = !request.amount.has_value();
  reply["expires_in"] = expires_in.count();
  return out;
}

// Frees no coins and leaves the pending slot alone; the caller does both, going by the status of
// the error. `send` must therefore stay unchanged and alive for the whole call.
WalletResult<Json> confirm_send(const kovan::rpc::RpcClient& node, const PendingSend& send, const Secret& passphrase,
                                PassphraseLockout& lockout, const kovan::Clock& clock) {
  auto wallet = node.for_wallet(send.wallet);
  if (!wallet) return kovan::Err(node_error_reply(wallet.error()));
  // Asked before the node sees the passphrase, so a guess made during a lock-out is not tested at
  // all.
  if (auto refused_now = lockout.refusal(clock.steady())) return kovan::Err(std::move(*refused_now));
  auto unlocked = wallet->call_secret("walletpassphrase", Json::array({passphrase.text(), kUnlockSeconds}));
  if (!unlocked) {
    // Only a wrong passphrase counts towards the lock-out; an unreachable node or another error
    // does not use up a try.
    if (rpc_error_code(unlocked.error()) == kRpcWalletPassphraseIncorrect) {
      lockout.record_failure(clock.steady());
      return kovan::Err(WalletError{401, "Wrong wallet password."});
    }
    return kovan::Err(node_error_reply(unlocked.error()));
  }
  // The passphrase was right, so earlier failures are forgotten even if signing fails afterwards.
  lockout.clear();
  auto processed = wallet->call("walletprocesspsbt", Json::array({send.psbt, true}));
  // Comes before the result is looked at, so the wallet is locked again after a failed signing
  // too.
  relock(*wallet);
  if (!processed) return kovan::Err(node_error_reply(processed.error()));

  auto finalized = node.call("finalizepsbt", Json::array({member_or_null(*processed, "psbt")}));
  if (!finalized) return kovan::Err(node_error_reply(finalized.error()));
  if (member_or_null(*finalized, "complete") != Json(true)) {
    return kovan::Err(WalletError{500, "The wallet could not sign every input. Nothing was sent."});
  }
  const std::string hex = string_or_empty(*finalized, "hex");
  // Decodes the same hex that is broadcast below, so the checks apply to the final bytes and not
  // to the PSBT they came from.
  auto decoded = node.call("decoderawtransaction", Json::array({hex}));
  if (!decoded) return kovan::Err(node_error_reply(decoded.error()));

  // What the node signed must be what the operator reviewed: checked here,
  // before the network sees it, whatever the node did while signing.
  const auto paid = amount_paid_to(*decoded, send.address);
  if (!paid || *paid != send.amount_sats) {
    return kovan::Err(refused("the signed transaction does not pay the amount you reviewed"));
  }
  const Json inputs = outpoints_of(*decoded);
  // The lists are compared in order, so the same coins in another order are refused as well.
  if (inputs != send.inputs) {
    return kovan::Err(refused("the signed transaction spends different coins than the ones prepared"));
  }
  const Json outputs = outputs_of(*decoded);
  for (const auto& o : outputs) {
    const Json& to = o.at("address");
    if (!to.is_string()) return kovan::Err(refused("an output has no address"));
    if (to.get_ref<const std::string&>() == send.address) continue;
    auto info = wallet->call("getaddressinfo", Json::array({to}));
    if (!info) return kovan::Err(node_error_reply(info.error()));
    // Besides the reviewed address, only this wallet's own addresses may be paid, which is where
    // change goes.
    if (member_or_null(*info, "ismine") != Json(true)) {
      return kovan::Err(refused("an extra output pays an address outside this wallet"));
    }
  }
  // The same coins in, so the same total out is the same fee; and every
  // output must be the prepared one, change included.
  if (total_of(outputs) != total_of(send.outputs) || !total_of(outputs)) {
    return kovan::Err(refused("the signed transaction pays a different fee than the one you reviewed"));
  }
  // Catches what the checks above let through, such as the same change amount moved to another
  // address of this wallet. They run first because they name a more specific reason.
  if (outputs != send.outputs) {
    return kovan::Err(refused("the signed transaction's outputs differ from the ones prepared"));
  }

  auto tested = node.call("testmempoolaccept", Json::array({Json::array({hex})}));
  if (!tested) return kovan::Err(node_error_reply(tested.error()));
  // An empty reply or one that is no array becomes null, which counts as not allowed and is
  // reported with "unknown reason".
  const Json first = tested->is_array() && !tested->empty() ? (*tested)[0] : Json(nullptr);
  if (member_or_null(first, "allowed") != Json(true)) {
    const Json reason = member_or_null(first, "reject-reason");
    return kovan::Err(
        WalletError{400, fmt::format("The network would reject this transaction ({}). Nothing was sent.",
                                     reason.is_string() ? reason.get<std::string>() : std::string("unknown reason"))});
  }
  auto sent = node.call("sendrawtransaction", Json::array({hex}));
  if (!sent) return kovan::Err(node_error_reply(sent.error()));
  // Has to come before the reply is built, because the txid is moved out of `sent` there.
  KLOG_INFO(kLogTarget, "Wallet {}: sent {} QEN to {} (fee {}), txid {}", kovan::escape_control(send.wallet),
            format_coins(send.amount_sats), kovan::escape_control(send.address), format_coins(send.fee_sats),
            sent->is_string() ? kovan::escape_control(sent->get<std::string>()) : std::string("?"));
  Json reply = Json::object();
  reply["ok"] = true;
  reply["txid"] = std::move(sent).value();
  reply["amount"] = format_coins(send.amount_sats);
  reply["fee"] = format_coins(send.fee_sats);
  return reply;
}

WalletReply send_prepare(const kovan::rpc::RpcClient& node, WalletState& state, const Json& body, std::string id) {
  auto name = selected_wallet(state);
  if (!name) return std::move(name).error();
  auto request = send_request_of(body);
  if (!request) return error_reply(request.error());
  // Placed after the body is parsed, so a mistyped amount leaves the earlier prepared send in
  // place, and before funding, so the coins of the dropped send can be chosen again. The false
  // drops it whatever its age.
  expire_pending_send(node, state, false);
  // Rounded up to whole seconds for display: 2500 ms is shown as 3.
  const auto lifetime = std::chrono::ceil<std::chrono::seconds>(state.pending_send_lifetime);
  auto prepared = prepare_send(node, *name, *request, std::move(id), state.clock, lifetime);
  if (!prepared) return error_reply(prepared.error());
  *kovan::lock_or_recover(state.pending_send) = std::move(prepared->pending);
  return WalletReply{200, std::move(prepared->reply)};
}

WalletReply send_confirm(const kovan::rpc::RpcClient& node, WalletState& state, Json& body) {
  // The true limits this to a send past its lifetime. The emptied slot then fails the id check
  // below and is answered with 410.
  expire_pending_send(node, state, true);
  // Pending send first, the lock-out inside it; released the other way.
  auto pending = kovan::lock_or_recover(state.pending_send);
  // Points into the slot, so it dangles after `pending->reset()`; anything that needs the send has
  // to run before that.
  const PendingSend* send = pending_send_id_matches(*pending, body);
  if (send == nullptr) return error_reply({410, std::string(kExpired)});
  auto lockout = kovan::lock_or_recover(state.passphrase_lockout);
  const Secret passphrase = take_secret(body, "password");
  auto result = confirm_send(node, *send, passphrase, *lockout, state.clock);
  if (result) {
    // After a broadcast there is nothing to unlock, so the slot is just emptied.
    pending->reset();  // its inputs are spent
  } else if (result.error().status != 401 && result.error().status != 429) {
    // With 401 and 429 the send and its reserved coins stay, so the operator can try the
    // passphrase again with the same id. Otherwise the coins are freed first, while `send` is
    // still valid.
    release_reserved_coins(node, *send);
    pending->reset();
  }
  return wallet_reply(std::move(result));
}

WalletReply send_cancel(const kovan::rpc::RpcClient& node, WalletState& state) {
  // Also answers ok when nothing was prepared, so cancelling twice is harmless.
  expire_pending_send(node, state, false);
  return WalletReply{200, Json{{"ok", true}}};
}

}  // namespace kovan_gateway::api::wallet
