// Test fixtures for the status snapshot and its records: a Stratum server on
// a manual clock with an in-memory node, the pool-link record, the
// dashboard state, fake connections and a small job. Header only; used by
// the test and benchmark executables of this directory.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/install_facts.h"
#include "api/snapshot.h"
#include "chain/target.h"
#include "config/address.h"
#include "orvel/shared.h"
#include "rpc/testing/scripted_node.h"
#include "stratum/server.h"
#include "util/clock.h"
#include "work/job.h"

namespace kovan_gateway::api::testing {

// The BIP173 example address and its script.
inline constexpr const char* kPayout = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4";
// The token given to ApiState at construction, so a test can look for this exact text in a
// snapshot or check that it is absent.
inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// An environment of given variables only.
class FakeEnvironment final : public Environment {
 public:
  std::map<std::string, std::string> vars;
  // A variable set to an empty string comes back as an empty string, not as none, so tests can
  // tell "set but empty" from "not set".
  std::optional<std::string> get(const char* name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

// A LAN probe that answers a fixed IPv4 address (or nothing).
inline LocalAddressProbe fixed_probe(std::optional<std::string> ipv4) {
  // The address is captured by value because the probe is stored and called long after the
  // argument is gone.
  return [ipv4]() -> std::optional<kovan::net::SocketAddress> {
    if (!ipv4) return std::nullopt;
    kovan::net::SocketAddress a;
    auto& v4 = reinterpret_cast<sockaddr_in&>(a.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(40000);
    // inet_pton returns 1 only for a valid dotted IPv4 text. Anything else, an IPv6 address for
    // example, ends as none, just like a probe without an address.
    if (::inet_pton(AF_INET, ipv4->c_str(), &v4.sin_addr) != 1) return std::nullopt;
    a.len = sizeof v4;
    return a;
  };
}

// The script is parsed from the same address that goes into pool_address, so the two agree; a test
// that changes one must change the other. Adjust the returned copy before passing it to
// SnapshotFixture, which keeps its configuration const.
inline config::Config snapshot_config() {
  config::Config c = config::config_default();
  c.mining.pool_address = kPayout;
  c.pool_script = config::parse_payout_address(kPayout).value();
  c.mining.coinbase_tag_primary = "Home Miner";
  c.mining.coinbase_tag_secondary = "garage";
  c.orvel.pool_host = "";
  c.orvel.pooled_mining_only = false;
  c.stratum.listen_addr = "127.0.0.1";
  c.stratum.listen_port = 23334;
  return c;
}

// The node's answers of a synced node; tests change them.
inline nlohmann::ordered_json synced_chain_info() {
  return {{"chain", "main"},
          {"blocks", 100},
          {"headers", 100},
          {"bestblockhash", "ab"},
          {"difficulty", 2.5},
          {"verificationprogress", 1.0},
          {"initialblockdownload", false},
          {"size_on_disk", 1234},
          {"pruned", false},
          {"warnings", ""}};
}

// The number and the text name the same release: 29 * 10000 + 4 * 100 + 3 = 290403. Passing
// another subversion leaves the number as it is.
inline nlohmann::ordered_json network_info(const std::string& subversion = "/Satoshi:29.4.3/Knots:20251010(tovik)/") {
  return {{"version", 290403}, {"subversion", subversion}};
}

// Wires one server, pool, node and ApiState together on one clock and one template signal. The
// members with initializers, such as clock and node, are ready before the constructor body runs;
// the body then builds the rest in dependency order, config and signal before pool, pool before
// server, server before state.
struct SnapshotFixture {
  explicit SnapshotFixture(config::Config cfg = snapshot_config()) {
    node->reply("getblockchaininfo", kovan::rpc::NodeReply::result(synced_chain_info()));
    node->reply("getnetworkhashps", kovan::rpc::NodeReply::result(1.5e18));
    node->reply("getnetworkinfo", kovan::rpc::NodeReply::result(network_info()));
    config = std::make_shared<const config::Config>(std::move(cfg));
    signal = TemplateSignal::create();
    pool = orvel::OrvelShared::create(16, 64, signal, std::nullopt, clock);
    server = stratum::StratumServer::create(config, pool, BlockSubmitter{}, clock);
    // The process id separates test executables running side by side, and the object's address
    // separates fixtures alive at once in one process.
    dir = std::filesystem::temp_directory_path() /
          fmt::format("kovan-snapshot-{}-{}", ::getpid(), reinterpret_cast<uintptr_t>(this));
    // Only the directory is made. The configuration file whose path goes to ApiState is not
    // written here.
    std::filesystem::create_directories(dir);
    state = std::make_shared<ApiState>(kToken, (dir / "orvel_gateway_config.json").string(), clock.steady(), server,
                                       node->client(), signal, LastNodeError::create(), "");
    seams.env = &env;
    seams.lan_probe = &probe;
  }
  ~SnapshotFixture() {
    // With an error_code, a failed removal is not thrown as a filesystem error out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // seams points at this object's env and probe, and the destructor removes dir, so a copy would
  // use the other fixture's members and delete its directory.
  SnapshotFixture(const SnapshotFixture&) = delete;
  SnapshotFixture& operator=(const SnapshotFixture&) = delete;

  // Any client_id in stats is overwritten with one taken from the server. The null first argument
  // stands in for a real connection.
  stratum::ClientHandlePtr add_client(stratum::ClientStats stats) {
    stats.client_id = server->take_client_id();
    auto handle = std::make_shared<stratum::ClientHandle>(nullptr, std::move(stats));
    server->register_client(handle);
    return handle;
  }

  // Builds the document anew on each call, so a test can change the node, clock or clients and
  // call again.
  Json snapshot(bool include_private = false) { return build_status_snapshot(*state, include_private, seams); }

  kovan::ManualClock clock;
  std::shared_ptr<kovan::rpc::ScriptedNode> node = std::make_shared<kovan::rpc::ScriptedNode>();
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<TemplateSignal> signal;
  std::shared_ptr<orvel::OrvelShared> pool;
  stratum::StratumServerPtr server;
  std::filesystem::path dir;
  std::shared_ptr<ApiState> state;
  FakeEnvironment env;
  // Assigning another probe here takes effect at the next snapshot, since seams holds this
  // member's address.
  LocalAddressProbe probe = fixed_probe("192.168.1.20");
  SnapshotSeams seams;
};

// A small template and a job on it, built at `created`.
inline std::shared_ptr<Job> small_job(kovan::SteadyTime created, std::vector<orvel::SplitOutput> split = {},
                                      uint64_t coinbasevalue = 312'501'000) {
  auto t = std::make_shared<BlockTemplate>();
  t->height = 101;
  // 56 zeros and 8 more digits make the 64 hex digits of a 32-byte hash.
  t->previousblockhash = std::string(56, '0') + "0000abcd";
  t->version = 0x20000000;
  t->bits = 0x1d00ffff;
  t->curtime = 1'700'000'600;
  t->mintime = 1'700'000'000;
  t->coinbasevalue = coinbasevalue;
  t->sigoplimit = 80'000;
  t->sizelimit = 4'000'000;
  t->weightlimit = 4'000'000;
  t->default_witness_commitment = {0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
  // These totals are set by hand and not summed from the transactions, which are two
  // default-constructed entries. 960 is 4 * 240, the weight of 240 bytes without witness data.
  t->total_weight = 960;
  t->total_bytes = 240;
  t->total_sigops = 8;
  t->transactions.resize(2);
  auto job = std::make_shared<Job>();
  job->job_id = "6553f1000ac0d4";
  job->ring_index = 10;
  job->created = created;
  job->template_ = t;
  // Derived from the template's bits so that both agree: exponent 0x1d is 29 and the mantissa is
  // 0xffff, which gives 0xffff * 256^(29 - 3). The result is dereferenced unchecked, so bits must
  // stay a valid compact target.
  job->target = *kovan::chain::target_from_bits(t->bits);
  job->payout_script = config::parse_payout_address(kPayout).value();
  job->split_outputs = std::move(split);
  return job;
}

}  // namespace kovan_gateway::api::testing
