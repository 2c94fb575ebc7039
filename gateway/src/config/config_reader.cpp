// deserialize_config: the typed half of reading the configuration file. Each
// record is read either from an object (keys in any order, unknown keys
// skipped, a repeated key refused) or from an array (values in declaration
// order, missing trailing values left at their defaults).
#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/json_reader.h"

namespace kovan_gateway::config {

namespace {

// A table per record drives the reading: each FieldSpec pairs a JSON key with a function that
// reads the value into the matching member. deserialize_config hands the defaults and the top
// table to read_record, which picks read_members or read_elements by the opening bracket. Those
// call the entry's function, which selects a read_value overload by member type, and for a section
// that leads back into read_record. A JsonStatus of std::nullopt means success; anything else is
// an error passed up to deserialize_config.
template <class S>
struct FieldSpec {
  std::string_view name;
  JsonStatus (*read)(JsonReader&, S&);
};

// The member's type chooses the overload, so changing a field's C++ type also changes which JSON
// values it accepts.
JsonStatus read_value(JsonReader& r, std::string& v) { return r.read_string(v); }
// A key whose value must never appear in a message, even when it has the
// wrong type.
JsonStatus read_secret(JsonReader& r, std::string& v) { return r.read_string(v, true); }
JsonStatus read_value(JsonReader& r, bool& v) { return r.read_bool(v); }
JsonStatus read_value(JsonReader& r, std::optional<bool>& v) { return r.read_optional_bool(v); }
JsonStatus read_value(JsonReader& r, int64_t& v) { return r.read_signed(v, "i64"); }

// Reads through 64 bits with T's maximum as the limit, so the cast cannot drop bits and v keeps
// its default on failure. For a uint16_t the limit is 65535: 70000 is refused with an error naming
// u16 instead of wrapping to 4464.
template <class T>
JsonStatus read_unsigned_as(JsonReader& r, T& v, std::string_view name) {
  uint64_t x = 0;
  JSON_TRY(r.read_unsigned(x, std::numeric_limits<T>::max(), name));
  v = static_cast<T>(x);
  return std::nullopt;
}
JsonStatus read_value(JsonReader& r, uint8_t& v) { return read_unsigned_as(r, v, "u8"); }
JsonStatus read_value(JsonReader& r, uint16_t& v) { return read_unsigned_as(r, v, "u16"); }
JsonStatus read_value(JsonReader& r, uint32_t& v) { return read_unsigned_as(r, v, "u32"); }
JsonStatus read_value(JsonReader& r, uint64_t& v) { return read_unsigned_as(r, v, "u64"); }

// Collects into a local list and assigns it only once the array has ended properly, so given items
// replace the default list and are not added to it: an empty array for sia4_useragents leaves no
// entry.
JsonStatus read_value(JsonReader& r, std::vector<std::string>& v) {
  uint8_t opened = 0;
  JSON_TRY(r.begin_container("a sequence", false, true, opened));
  std::vector<std::string> items;
  JsonReader::Members m;
  JsonStatus inner;
  for (;;) {
    bool more = false;
    if ((inner = r.next_element(m, more)) || !more) break;
    std::string item;
    if ((inner = r.read_string(item))) break;
    items.push_back(std::move(item));
  }
  // An error from the loop is handed to end_container and not returned directly, so an opened
  // container is ended on both paths.
  JSON_TRY(r.end_container(opened, std::move(inner)));
  v = std::move(items);
  return std::nullopt;
}

// An object read as a list of (key, value) entries in file order: a
// repeated key is one more entry, not a replaced one.
template <class Entry, class ReadValue>
JsonStatus read_keyed_list(JsonReader& r, std::vector<Entry>& v, std::string Entry::*key, ReadValue read_entry_value) {
  uint8_t opened = 0;
  JSON_TRY(r.begin_container("an object", true, false, opened));
  std::vector<Entry> entries;
  JsonReader::Members m;
  JsonStatus inner;
  for (;;) {
    bool done = false;
    Entry e;
    // The key goes straight into the entry through the member pointer. On the closing pass the
    // blank entry is dropped, so an empty object gives an empty list.
    if ((inner = r.next_key(m, e.*key, done)) || done) break;
    if ((inner = r.object_colon())) break;
    if ((inner = read_entry_value(r, e))) break;
    entries.push_back(std::move(e));
  }
  JSON_TRY(r.end_container(opened, std::move(inner)));
  v = std::move(entries);
  return std::nullopt;
}

// Both levels keep file order, and a repeated name or target is one more
// entry: the modifier's weights are a list, not a map.
JsonStatus read_value(JsonReader& r, std::vector<UsernameModifier>& v) {
  // The outer call reads names, the inner one targets and weights: {"m":{"a":0.5,"a":1}} becomes
  // one modifier m with two targets, both a. A negative weight is read as it stands; refusing it
  // is left to check_username_modifiers.
  return read_keyed_list(r, v, &UsernameModifier::name, [](JsonReader& reader, UsernameModifier& mod) {
    return read_keyed_list(reader, mod.targets, &ModifierTarget::target,
                           [](JsonReader& inner, ModifierTarget& t) { return inner.read_f64(t.weight); });
  });
}

template <class S, size_t N>
JsonStatus read_members(JsonReader& r, S& out, const std::array<FieldSpec<S>, N>& fields) {
  std::array<bool, N> seen{};
  JsonReader::Members m;
  std::string key;
  for (;;) {
    bool done = false;
    JSON_TRY(r.next_key(m, key, done));
    if (done) return std::nullopt;
    size_t index = N;
    for (size_t i = 0; i < N; ++i) {
      if (fields[i].name == key) {
        index = i;
        break;
      }
    }
    // Unknown keys are not recorded in seen, so they may repeat. Their values must still be
    // consumed, or next_key would meet a value where it expects a comma or the closing brace.
    if (index == N) {
      JSON_TRY(r.object_colon());
      JSON_TRY(r.ignore_value());
      continue;
    }
    // Refused as soon as the repeated key is read, before its value.
    if (seen[index]) return JsonReader::custom("duplicate field `" + std::string(fields[index].name) + "`");
    seen[index] = true;
    JSON_TRY(r.object_colon());
    JSON_TRY(fields[index].read(r, out));
  }
}

// Walks the table, so position i in the array belongs to entry i. An array that ends early is a
// success with the remaining members untouched; values past the last entry are left for
// end_container, which refuses them.
template <class S, size_t N>
JsonStatus read_elements(JsonReader& r, S& out, const std::array<FieldSpec<S>, N>& fields) {
  JsonReader::Members m;
  for (const auto& field : fields) {
    bool more = false;
    JSON_TRY(r.next_element(m, more));
    if (!more) return std::nullopt;
    JSON_TRY(field.read(r, out));
  }
  return std::nullopt;
}

// `out` holds the record's defaults on entry; given members overwrite them.
template <class S, size_t N>
JsonStatus read_record(JsonReader& r, S& out, std::string_view expected, const std::array<FieldSpec<S>, N>& fields) {
  uint8_t opened = 0;
  JSON_TRY(r.begin_container(expected, true, true, opened));
  JsonStatus inner = opened == '{' ? read_members(r, out, fields) : read_elements(r, out, fields);
  return r.end_container(opened, std::move(inner));
}

// The member's name doubles as the JSON key through #member, so renaming a struct member also
// changes the file format. The lambda captures nothing, which lets it convert to the function
// pointer in FieldSpec.
#define FIELD(S, member)                                                   \
  FieldSpec<S> {                                                           \
#member, [](JsonReader & r, S & s) { return read_value(r, s.member); } \
  }
#define SECRET_FIELD(S, member)                                             \
  FieldSpec<S> {                                                            \
#member, [](JsonReader & r, S & s) { return read_secret(r, s.member); } \
  }

// Declaration order: the order of a record's values in its array form.
const std::array<FieldSpec<Bitcoind>, 7> kBitcoindFields = {
    FIELD(Bitcoind, rpccookiefile),       FIELD(Bitcoind, rpcuser),
    SECRET_FIELD(Bitcoind, rpcpassword),  FIELD(Bitcoind, rpcurl),
    FIELD(Bitcoind, work_update_seconds), FIELD(Bitcoind, notify_fallback),
    FIELD(Bitcoind, wallet_name),
};

// The count must equal the number of entries. One too small does not compile, but one too large
// does, and leaves an entry with an empty name and a null read pointer.
const std::array<FieldSpec<Stratum>, 19> kStratumFields = {
    FIELD(Stratum, listen_addr),
    FIELD(Stratum, listen_port),
    FIELD(Stratum, max_clients_per_thread),
    FIELD(Stratum, max_threads),
    FIELD(Stratum, max_clients),
    FIELD(Stratum, trust_proxy),
    FIELD(Stratum, vardiff_min),
    FIELD(Stratum, vardiff_target_shares_min),
    FIELD(Stratum, vardiff_quickdiff_count),
    FIELD(Stratum, vardiff_quickdiff_delta),
    FIELD(Stratum, share_stale_seconds),
    FIELD(Stratum, fingerprint_miners),
    FIELD(Stratum, idle_timeout_no_subscribe),
    FIELD(Stratum, idle_timeout_no_shares),
    FIELD(Stratum, idle_timeout_max_last_work),
    FIELD(Stratum, require_address_username),
    FIELD(Stratum, sia_4byte_extranonce2),
    FIELD(Stratum, sia4_useragents),
    FIELD(Stratum, username_modifiers),
};

const std::array<FieldSpec<Mining>, 5> kMiningFields = {
    FIELD(Mining, pool_address),       FIELD(Mining, coinbase_tag_primary),  FIELD(Mining, coinbase_tag_secondary),
    FIELD(Mining, coinbase_unique_id), FIELD(Mining, save_submitblocks_dir),
};

const std::array<FieldSpec<Api>, 9> kApiFields = {
    SECRET_FIELD(Api, admin_password), FIELD(Api, allow_insecure_auth),
    FIELD(Api, listen_addr),           FIELD(Api, listen_port),
    FIELD(Api, miner_listen_addr),     FIELD(Api, miner_listen_port),
    FIELD(Api, modify_conf),           FIELD(Api, lan_view),
    FIELD(Api, lan_view_port),
};

const std::array<FieldSpec<ExtraBlockSubmissions>, 1> kExtraFields = {
    FIELD(ExtraBlockSubmissions, urls),
};

const std::array<FieldSpec<Logging>, 8> kLoggingFields = {
    FIELD(Logging, log_to_console),    FIELD(Logging, log_to_stderr),    FIELD(Logging, log_to_file),
    FIELD(Logging, log_file),          FIELD(Logging, log_rotate_daily), FIELD(Logging, log_calling_function),
    FIELD(Logging, log_level_console), FIELD(Logging, log_level_file),
};

const std::array<FieldSpec<Orvel>, 14> kOrvelFields = {
    FIELD(Orvel, tovik_mode),
    FIELD(Orvel, pool_host),
    FIELD(Orvel, pool_port),
    FIELD(Orvel, pool_url),
    FIELD(Orvel, pool_pubkey),
    FIELD(Orvel, pool_pass_workers),
    FIELD(Orvel, protocol_job_slots),
    FIELD(Orvel, pool_pass_full_users),
    FIELD(Orvel, gateway_fee_bps),
    FIELD(Orvel, gateway_fee_address),
    FIELD(Orvel, always_pay_self),
    FIELD(Orvel, pooled_mining_only),
    FIELD(Orvel, protocol_global_timeout),
    FIELD(Orvel, protocol_v3),
};

// The section overloads stand after the tables they use and before kConfigFields, whose lambdas
// need them declared.
JsonStatus read_value(JsonReader& r, Bitcoind& v) { return read_record(r, v, "struct Bitcoind", kBitcoindFields); }
JsonStatus read_value(JsonReader& r, Stratum& v) { return read_record(r, v, "struct Stratum", kStratumFields); }
JsonStatus read_value(JsonReader& r, Mining& v) { return read_record(r, v, "struct Mining", kMiningFields); }
JsonStatus read_value(JsonReader& r, Api& v) { return read_record(r, v, "struct Api", kApiFields); }
JsonStatus read_value(JsonReader& r, ExtraBlockSubmissions& v) {
  return read_record(r, v, "struct ExtraBlockSubmissions", kExtraFields);
}
JsonStatus read_value(JsonReader& r, Logging& v) { return read_record(r, v, "struct Logging", kLoggingFields); }
JsonStatus read_value(JsonReader& r, Orvel& v) { return read_record(r, v, "struct Orvel", kOrvelFields); }

// deferred and pool_script have no entry because load_config fills them; such keys in the file are
// skipped as unknown.
const std::array<FieldSpec<Config>, 7> kConfigFields = {
    FIELD(Config, bitcoind),
    FIELD(Config, stratum),
    FIELD(Config, mining),
    FIELD(Config, api),
    FIELD(Config, extra_block_submissions),
    FIELD(Config, logger),
    FIELD(Config, orvel),
};

}  // namespace

// Starts from the defaults, so whatever the document leaves out is already in place. On an error
// the partly filled config is dropped.
kovan::Result<Config, std::string> deserialize_config(std::string_view bytes) {
  JsonReader reader(bytes);
  Config config = config_default();
  JsonStatus status = read_record(reader, config, "struct Config", kConfigFields);
  // Leftover text is looked for only after a complete record: "{} x" reads the object, then fails
  // here at column 4.
  if (!status) status = reader.end();
  if (status) return kovan::Err(status->display());
  return config;
}

}  // namespace kovan_gateway::config
