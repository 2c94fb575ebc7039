// Writes the seed corpora of the fuzz targets: for each target a few valid
// inputs, made with the same fixtures the unit and mutation tests start
// from (templates, ground shares, pool messages, validation requests), in
// each target's input framing. The files live in fuzz/corpus/<target>/ in
// the repository; run this again (scripts/fuzz.sh --seeds) after a framing
// changes.
//
//   fuzz_seeds <corpus directory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvel/messages.h"
#include "orvel/session_testing.h"
#include "orvel/validation.h"
#include "stratum/share_testing.h"
#include "work/template_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kovan_gateway::testing::json;
namespace fs = std::filesystem;
namespace ot = kovan_gateway::orvel::testing;

fs::path g_root;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

void put(const std::string& target, const std::string& name, const Bytes& content) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

Bytes framed(uint8_t first, std::initializer_list<Bytes> parts) {
  Bytes out{first};
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void stratum_seeds() {
  const auto& shares = kovan_gateway::stratum::testing::ground().shares;
  for (size_t i = 0; i < shares.size(); ++i) {
    const auto& g = shares[i];
    std::string stream;
    stream += R"({"id":1,"method":"mining.subscribe","params":["cgminer/4.10.0",null]})"
              "\n";
    stream += R"({"id":2,"method":"mining.authorize","params":["bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4.rig","x"]})"
              "\n";
    stream += R"({"id":3,"method":"mining.configure","params":[["version-rolling","minimum-difficulty"],)"
              R"({"version-rolling.mask":"1fffe000","minimum-difficulty.value":2048}]})"
              "\n";
    json submit = {
        {"id", 4}, {"method", "mining.submit"}, {"params", kovan_gateway::stratum::testing::submit_params(g)}};
    stream += submit.dump() + "\n";
    stream += submit.dump() + "\r\n";  // the same again: a duplicate
    stream += R"({"id":18446744073709551616,"method":"mining.extranonce.subscribe","params":[]})"
              "\n";
    // Byte 0 picks share i; with 0x08 the fee and a username modifier are on.
    put("stratum_line", g.name, framed(static_cast<uint8_t>(i), {Bytes{7}, bytes(stream)}));
    put("stratum_line", g.name + "_fee", framed(static_cast<uint8_t>(i | 0x08), {Bytes{200}, bytes(stream)}));
  }
}

void config_seeds() {
  const std::string nonpooled = R"({
    "bitcoind": {"rpcurl": "http://127.0.0.1:8332/", "rpcuser": "u", "rpcpassword": "p", "work_update_seconds": 20},
    "stratum": {"listen_addr": "127.0.0.1", "listen_port": 3333, "vardiff_min": 20000,
                "username_modifiers": {"mod": {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4": 0.5, "x": 0.25}}},
    "mining": {"pool_address": "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", "coinbase_tag_primary": "tag"},
    "api": {"listen_port": 0, "allow_insecure_auth": true},
    "logger": {"log_rotate_daily": false, "log_level_console": 4},
    "orvel": {"pool_host": "", "pooled_mining_only": false}
})";
  const std::string pooled = R"({"bitcoind": {"rpcurl": "http://127.0.0.1:8332/", "rpccookiefile": "/tmp/.cookie"},
    "mining": {"pool_address": "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2"},
    "orvel": {"tovik_mode": "solo", "gateway_fee_bps": 100, "protocol_job_slots": 16},
    "extra_block_submissions": {"urls": ["http://a:b@127.0.0.1:18332"]}})";
  put("config_file", "nonpooled", bytes(nonpooled));
  put("config_file", "pooled", bytes(pooled));
  put("config_file", "bom", bytes("\xEF\xBB\xBF{}"));
}

void template_seeds() {
  using kovan_gateway::testing::template_json;
  put("block_template", "three_txs", bytes(template_json(100, 3).dump()));
  put("block_template", "no_txs", bytes(template_json(17, 0).dump()));
  json reduced = template_json(128, 1);
  reduced["rules"].push_back("reduced_data");
  put("block_template", "reduced_data", bytes(reduced.dump(2)));
  json fees = template_json(1000000, 2);
  fees["coinbasevalue"] = 1;  // fees above the value
  put("block_template", "fees_over_value", bytes(fees.dump()));
}

void rpc_seeds() {
  // Byte 0: mode in bits 0-2 (0-1 call, 2 secret call, 3-4 getblocktemplate,
  // 5-6 submitblock, 7 URL), status index in bits 3-5.
  put("rpc_reply", "result", framed(0, {bytes(R"({"result":{"a":[1,2.5,"x"]},"error":null,"id":"kovan"})")}));
  put("rpc_reply", "node_error",
      framed(3 << 3, {bytes(R"({"result":null,"error":{"code":-10,"message":"syncing"}})")}));
  put("rpc_reply", "http_body", framed(4 << 3, {bytes("<html>401 Unauthorized</html>")}));
  put("rpc_reply", "secret", framed(2, {bytes(R"({"result":"xprv...","error":null})")}));
  put("rpc_reply", "template",
      framed(3, {bytes(R"({"result":)" + kovan_gateway::testing::template_json(100, 1).dump() + R"(,"error":null})")}));
  put("rpc_reply", "submit_rejected", framed(5, {bytes(R"({"result":"high-hash","error":null})")}));
  put("rpc_reply", "url", framed(7, {bytes("http://user:p%40ss@127.0.0.1:8332/path\nwallet one")}));
}

Bytes u16le(size_t n) { return Bytes{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}; }

Bytes coinbaser_response() {
  Bytes body{7};  // split id
  for (uint8_t i = 0; i < 3; ++i) {
    ot::put_u64(body, 1000u * (i + 1));
    body.push_back(static_cast<uint8_t>(22 + i));
    for (uint8_t k = 0; k < 22 + i; ++k) body.push_back(static_cast<uint8_t>(0x10 * i + k));
  }
  Bytes out{kovan_gateway::orvel::kKindCoinbaserResponse};
  ot::put_u64(out, 6000);
  ot::put_u32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes migration_target() {
  const std::string host = "pool.example.invalid";
  Bytes out{kovan_gateway::orvel::kKindMigration, 0x00, 0x00};
  ot::put_u16(out, static_cast<uint16_t>(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  ot::put_u16(out, 3333);
  for (int i = 0; i < 64; ++i) out.push_back(static_cast<uint8_t>(i));
  out.push_back(kovan_gateway::orvel::kTerminator);
  return out;
}

void pool_message_seeds() {
  using namespace kovan_gateway::orvel;
  kovan::chain::Hash32 commitment{};
  commitment.fill(0x5a);
  std::array<uint8_t, 16> key{};
  key.fill(0x11);
  const std::vector<std::pair<std::string, Bytes>> messages = {
      {"config_v1", ot::pool_config_v1()},
      {"config_v3", ot::pool_config_v3()},
      {"config_unpayable", ot::pool_config_v1("Test Pool", 1024, 0x1234, Bytes(65, 0x51))},
      {"share_accepted", ot::share_response(0x50, 0x01020304, 1, 10)},
      {"share_rejected", ot::share_response(0x66, 0x01020304, 1, 10, 21)},
      {"coinbaser", coinbaser_response()},
      {"migration", migration_target()},
      {"abw_assignment", ot::abw_assignment(3, commitment, true)},
      {"abw_activation", Bytes{kKindAbwActivation, 0x00, 3, kTerminator}},
      {"abw_reveal", ot::abw_reveal(3, key)},
      {"validation", ot::encode_validation_probe()},
      {"blocknotify", Bytes{kKindBlocknotify}},
  };
  // Frames of [flags][length u16][payload]; flag bit 0: signed, bit 2:
  // queue shares after the frame.
  Bytes all{0x00};
  for (const auto& [name, m] : messages) {
    const uint8_t flags = name == "share_accepted" ? 0x05 : 0x01;
    Bytes frame{flags};
    const Bytes len = u16le(m.size());
    frame.insert(frame.end(), len.begin(), len.end());
    frame.insert(frame.end(), m.begin(), m.end());
    all.insert(all.end(), frame.begin(), frame.end());
    Bytes one{static_cast<uint8_t>(name == "config_v3" ? 0x01 : 0x00)};
    one.insert(one.end(), frame.begin(), frame.end());
    put("pool_message", name, one);
  }
  put("pool_message", "all_in_a_row", all);
  // The same messages as channel payloads of the frame target (mode 4:
  // boxed with the channel key, header flags from byte 0).
  for (const auto& [name, m] : messages) put("orvel_frame", "channel_" + name, framed(0x84, {m}));
}

void frame_seeds() {
  Bytes words;
  for (uint32_t w : {0u, 0xFFFFFFFFu, 0x00400000u, 0x12345678u}) {
    for (int i = 0; i < 4; ++i) words.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  put("orvel_frame", "header_words", framed(0, {words}));
  put("orvel_frame", "hello_motd", framed(2, {bytes("Welcome to the pool \xc3\xa9"), Bytes{0}}));
  put("orvel_frame", "hello_short", framed(2, {}));
}

void validation_seeds() {
  using namespace kovan_gateway::orvel;
  const std::vector<std::pair<std::string, Bytes>> requests = {
      {"short_ids", {kKindValidation, kRequestShortIds, 1}},
      {"all_transactions", {kKindValidation, kRequestAllTransactions, 2}},
      {"by_index", {kKindValidation, kRequestTransactionsByIndex, 2, 4, 0, 39, 0, 0, 0, 7, 0, 39, 0}},
      {"by_index_small", {kKindValidation, kRequestTransactionsByIndex, 1, 2, 0, 2, 0, 1, 0}},
  };
  for (const auto& [name, r] : requests) put("validation_request", name, framed(0, {r}));
  const kovan_gateway::JobPtr job = ot::make_job(1, 2, 3);
  Bytes parent{kKindValidation, kRequestParentBlock, 1};
  parent.insert(parent.end(), job->tmpl().prev_hash.bytes.begin(), job->tmpl().prev_hash.bytes.end());
  put("validation_request", "parent_block", framed(0, {parent}));
  put("validation_request", "parent_block_missing", framed(3, {parent}));
}

void script_seeds() {
  Bytes s = {0x00, 0x14};
  s.resize(22, 0x11);
  put("script_pushes", "p2wpkh", s);
  Bytes forms = {0x51, 0xAC, 0x4C, 3, 1, 2, 3, 0x4D, 2, 0, 9, 9, 0x4E, 1, 0, 0, 0, 7, 0xAE, 0x6A};
  put("script_pushes", "every_push_form", forms);
  Bytes op_return = {0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
  op_return.resize(38, 0x42);
  put("script_pushes", "witness_commitment", op_return);
}

void wallet_backup_seeds() {
  const std::string key =
      "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi";
  const std::string receive = "wpkh(" + key + "/84h/0h/0h/0/*)";
  const std::string change = "wpkh(" + key + "/84h/0h/0h/1/*)";
  put("wallet_backup", "labelled",
      bytes("# active receive\n" + receive + "#abcdefgh\n\n# active change\n" + change +
            "\r\n# older (still watched)\npkh(" + key + "/44h/0h/0h/1/*)\n"));
  put("wallet_backup", "listdescriptors",
      bytes(R"({"descriptors":[{"desc":")" + receive + R"(#abcdefgh","active":false,"internal":true},7]})"));
  put("wallet_backup", "array", bytes("[\"" + change + "\"]"));
  put("wallet_backup", "import_result",
      bytes(R"([{"success":true},{"success":false,"error":{"code":-5,"message":"bad key )" + key + R"("}}])"));
}

void http_seeds() {
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"root", "GET /?format=json HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"},
      {"stats", "GET /stats.json HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YWRtaW46YWRtaW4tcHc=\r\n\r\n"},
      {"notify", "POST /NOTIFY HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"},
      {"login", "GET /login HTTP/1.1\r\nHost: 192.168.1.2\r\nAuthorization: Basic OnBhc3M=\r\n\r\n"},
      {"dismiss",
       "POST /api/payout-notice/dismiss HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 20\r\n\r\ncsrf=a%20b+c&x=%zz&y"},
      {"wallet",
       "POST /api/wallet/backup HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tovik-Wallet: 1\r\nContent-Type: "
       "application/json\r\nOrigin: http://127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"},
      {"miner", "GET /miner?address=bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4&x=%C3%A9 HTTP/1.1\r\n\r\n"},
      {"continue", "POST /NOTIFY HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"},
  };
  // http_request: byte 0 bit 0 makes the peer loopback; the request text
  // without the protocol part of the request line.
  for (const auto& [name, text] : requests) {
    std::string pseudo = text;
    pseudo.erase(pseudo.find(" HTTP/1.1"), 9);
    put("http_request", name, framed(1, {bytes(pseudo)}));
    put("http_server", name, framed(0, {bytes(text)}));
  }
  put("http_request", "remote_root", framed(0, {bytes("GET /?format=json\r\nHost: 192.168.1.2\r\n\r\n")}));
  // Two requests on one connection, and one header grown past its cap.
  put("http_server", "pipelined", framed(0, {bytes(requests[0].second + requests[2].second)}));
  put("http_server", "long_header", framed(0x80 | 70, {bytes("GET / HTTP/1.1\r\nX-Long: \x01\r\n\r\n")}));
}

void amount_seeds() {
  int n = 0;
  for (const char* a : {"0.5", " 21000000 ", "1.23456789", "\"0.00000001\"", "-1e-8", "12.5"}) {
    put("wallet_amounts", "amount_" + std::to_string(++n), bytes(a));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  stratum_seeds();
  config_seeds();
  template_seeds();
  rpc_seeds();
  pool_message_seeds();
  frame_seeds();
  validation_seeds();
  script_seeds();
  amount_seeds();
  http_seeds();
  wallet_backup_seeds();
  return 0;
}
