// Block submission: a share that meets the network target on a job without
// an anti-block-withholding assignment becomes a complete block here. The
// miner's connection thread calls `submit_block` at once, before it answers
// the miner: a "submitblock" thread is started to send the block again over
// a second connection to the node and to every extra node, the request is
// saved when mining.save_submitblocks_dir is set, the block goes to the node,
// the node is asked to prefer it ("preciousblock"), and a block the node
// accepts wakes the template loop.
//
// No failure stops the other submissions; every outcome is logged (target
// "kovan_gateway::submit"). Nothing persists between blocks.
//
// Thread-safety: `submit_block` runs on the calling connection thread and
// blocks it for at most two node calls (each bounded by the client's
// timeout). The "submitblock" thread owns copies of the clients and shares
// the block bytes read-only. The pure helpers may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/header.h"
#include "config/config.h"
#include "rpc/rpc_client.h"
#include "util/hex.h"
#include "util/thread.h"
#include "work/job.h"
#include "work/template_signal.h"

namespace kovan_gateway {

// Where a found block goes.
struct SubmitRoute {
  kovan::rpc::RpcClient node;                      // the upstream node
  std::vector<kovan::rpc::RpcClient> extra_nodes;  // extra_block_submissions.urls, in order
  std::string save_dir;                            // mining.save_submitblocks_dir; empty: not saved
  std::shared_ptr<TemplateSignal> signal;          // woken by an accepted block
};

// Starts a named thread; the operating system's error on failure.
using ThreadStarter = std::function<std::optional<std::string>(std::string, kovan::ThreadBody)>;

// The complete block for a share: the 164-byte header, the transaction
// count, the selected coinbase (0xFF: the empty-block variant, anything else
// the full one) with 12 zero bytes in its region and `marker` at its marker
// offset, then, for the full variant, every template transaction. It is
// held as those pieces: the transactions stay where the template keeps them
// (it holds the template), so a 4 MB block goes out without being copied.
struct FoundBlock {
  std::array<uint8_t, kovan::chain::ShareHeader::kSize> header{};
  kovan::Bytes count;
  kovan::Bytes coinbase;
  TemplatePtr tmpl;
  size_t tx_count = 0;  // template transactions in the block

  // Views of the pieces, in order; valid while this block is.
  std::vector<std::span<const uint8_t>> pieces() const;
  // The block in one buffer.
  kovan::Bytes bytes() const;
};

// The block for a share; none when the marker offset lies outside the
// coinbase. Waits for the template's transaction data when the full variant
// is selected and it is still being decoded.
std::optional<FoundBlock> found_block(const Job& job, uint8_t selection, uint8_t marker,
                                      std::span<const uint8_t, kovan::chain::ShareHeader::kSize> header);

// The same block's bytes.
std::optional<kovan::Bytes> assemble_block(const Job& job, uint8_t selection, uint8_t marker,
                                           std::span<const uint8_t, kovan::chain::ShareHeader::kSize> header);

// The saved request: {"jsonrpc":"1.0","id":hash,"method":"submitblock",
// "params":[block hex]}, compact, without a final newline.
std::string submission_request_json(std::string_view hash_text, std::string_view block_hex);

// "{dir}/orvel_submitblock_{hash}.json".
std::string submission_path(std::string_view dir, std::string_view hash_text);

// Creates or truncates the file and writes the text whole; the error text
// on failure.
std::optional<std::string> write_whole_file(const std::string& path, std::string_view text);

// One submission and the "preciousblock" call that follows it, whatever the
// outcome. True when the node accepted the block or already had it.
bool submit_block_to_node(const kovan::rpc::RpcClient& client, std::string_view label, const FoundBlock& block,
                          std::string_view hash_text);

// Body of the "submitblock" thread: the redundant connection (an accepted
// block wakes the template loop), then every extra node in order.
void run_redundant_submit(SubmitRoute route, std::shared_ptr<const FoundBlock> block, std::string hash_text);

// Submits a found block; returns when the upstream node has answered both
// calls. `header` is the node block header (job_header_fields).
void submit_block(const SubmitRoute& route, const Job& job, uint8_t selection, uint8_t marker,
                  std::span<const uint8_t, kovan::chain::ShareHeader::kSize> header, std::string_view hash_text,
                  const ThreadStarter& start_thread = kovan::try_spawn_named);

// Where the Stratum side hands a found block: the job, the selection byte,
// the marker byte (the share's exponent), the node block header and the
// hash text. Start-up builds it from the configuration's route, so the
// Stratum server needs no node client of its own.
using BlockSubmitter = std::function<void(
    const Job&, uint8_t, uint8_t, std::span<const uint8_t, kovan::chain::ShareHeader::kSize>, std::string_view)>;

// The configuration's route: the node, the extra node clients built from
// extra_block_submissions.urls (a URL that does not parse is logged and left
// out), mining.save_submitblocks_dir and the wake-up signal.
SubmitRoute submit_route(const config::Config& config, kovan::rpc::RpcClient node,
                         std::shared_ptr<TemplateSignal> signal);

// `submit_block` on a fixed route.
BlockSubmitter block_submitter(SubmitRoute route);

}  // namespace kovan_gateway
