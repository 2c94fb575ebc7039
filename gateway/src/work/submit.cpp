/*
 * Rebuilds the full block behind a winning share and sends it to the nodes by two roads.
 * `submit_block` assembles the block once and shares it read-only: a separately started task
 * submits it to the upstream node and then to the extra nodes, while the caller saves the request
 * to disk, if a directory is set, and submits to the upstream node itself. Either road posts the
 * block event once the upstream node has the block. Failures are logged and not returned, so no
 * step stops the ones after it, except a block that cannot be assembled.
 */
#include "work/submit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "chain/serialize.h"
#include "util/io_error.h"
#include "util/log.h"

namespace kovan_gateway {

namespace {

constexpr const char* kTarget = "kovan_gateway::submit";
constexpr const char* kUpstreamLabel = "upstream node";
// Both roads reach the same upstream node; the label tells their log lines apart.
constexpr const char* kRedundantLabel = "upstream node (redundant)";

}  // namespace

// Lists the block in its serialised order without copying it. The spans point into this object and
// its template, so they hold only while the object stays alive and in place.
std::vector<std::span<const uint8_t>> FoundBlock::pieces() const {
  std::vector<std::span<const uint8_t>> out;
  out.reserve(3 + tx_count);
  out.emplace_back(header);
  out.emplace_back(count);
  out.emplace_back(coinbase);
  for (size_t i = 0; i < tx_count; ++i) out.emplace_back(tmpl->transactions[i].data);
  return out;
}

// Joins the pieces into one buffer; adding up the sizes first keeps it to a single allocation.
kovan::Bytes FoundBlock::bytes() const {
  const auto all = pieces();
  size_t size = 0;
  for (const auto& piece : all) size += piece.size();
  kovan::Bytes block;
  block.reserve(size);
  for (const auto& piece : all) block.insert(block.end(), piece.begin(), piece.end());
  return block;
}

// Puts the share's header and marker together with the coinbase variant it was mined on. Returns
// nothing when the marker's position lies outside the assembled coinbase.
std::optional<FoundBlock> found_block(const Job& job, uint8_t selection, uint8_t marker,
                                      std::span<const uint8_t, kovan::chain::ShareHeader::kSize> header) {
  // Only the exact empty value selects the empty block; any other byte means the full variant.
  const bool empty_block = selection == kSelectionEmpty;
  const CoinbaseParts& parts = empty_block ? job.coinbase_empty : job.coinbase;
  FoundBlock block;
  block.coinbase = assemble_coinbase(parts);
  // Must come before the write below, which indexes the coinbase without a check of its own.
  if (parts.marker_offset >= block.coinbase.size()) return std::nullopt;
  // The header commits to the coinbase through its merkle root, so this byte has to be the one the
  // share was mined with or the block is invalid.
  block.coinbase[parts.marker_offset] = marker;
  std::copy(header.begin(), header.end(), block.header.begin());
  // Holding the template keeps the transaction data alive for `pieces`, which only refers to it.
  block.tmpl = job.template_;
  block.tx_count = empty_block ? 0 : block.tmpl->transactions.size();
  // A share may solve a block on a new tip's first job while the template's
  // transactions are still being decoded (a few milliseconds at most).
  if (block.tx_count > 0) block.tmpl->wait_for_data();
  // The coinbase counts too: an empty block gives 1, two template transactions give 3. With 252 of
  // them the count is 253, the first that takes three bytes instead of one.
  block.count = kovan::chain::compact_size(1 + static_cast<uint64_t>(block.tx_count));
  return block;
}

std::optional<kovan::Bytes> assemble_block(const Job& job, uint8_t selection, uint8_t marker,
                                           std::span<const uint8_t, kovan::chain::ShareHeader::kSize> header) {
  auto block = found_block(job, selection, marker, header);
  if (!block) return std::nullopt;
  return block->bytes();
}

// Builds a complete JSON-RPC request body, with the block hash as its id. The ordered type keeps
// the fields in the order they are set.
std::string submission_request_json(std::string_view hash_text, std::string_view block_hex) {
  nlohmann::ordered_json request;
  request["jsonrpc"] = "1.0";
  request["id"] = std::string(hash_text);
  request["method"] = "submitblock";
  request["params"] = nlohmann::ordered_json::array({std::string(block_hex)});
  return request.dump();
}

// For example, `blocks` and `ab12` give `blocks/orvel_submitblock_ab12.json`, so saving the same
// block again replaces its file.
std::string submission_path(std::string_view dir, std::string_view hash_text) {
  return fmt::format("{}/orvel_submitblock_{}.json", dir, hash_text);
}

// Returns nothing on success and the system's error text on failure.
std::optional<std::string> write_whole_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return kovan::IoError::last_os().display();
  if (auto err = kovan::write_all_fd(fd, text.data(), text.size())) {
    ::close(fd);
    // The text comes from the failed write, which was captured before the descriptor was closed.
    return err->display();
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (::close(fd) != 0) return kovan::IoError::last_os().display();
  return std::nullopt;
}

// Returns true when the node has the block, whether it took it now or knew it already.
bool submit_block_to_node(const kovan::rpc::RpcClient& client, std::string_view label, const FoundBlock& block,
                          std::string_view hash_text) {
  bool accepted = false;
  const auto pieces = block.pieces();
  // The answer has three outcomes: an error when the call itself failed, no value when the node
  // accepted the block, and a text giving its reason otherwise.
  auto answer = client.submit_block(kovan::rpc::BlockPieces(pieces));
  if (!answer.ok()) {
    KLOG_WARN(kTarget, "could not submit block {} to {}: {}", hash_text, label, answer.error().display());
  } else if (!answer.value().has_value()) {
    KLOG_INFO(kTarget, "Block {} submitted to {} successfully!", hash_text, label);
    accepted = true;
  } else if (*answer.value() == "duplicate") {
    // Expected in normal running, as both roads send the block to the same upstream node and one
    // of them comes second.
    KLOG_INFO(kTarget, "Block {} already known to {}", hash_text, label);
    accepted = true;
  } else {
    KLOG_WARN(kTarget, "{} rejected our block! ({})", label, *answer.value());
  }

  // Asks the node to prefer this block over others with the same work. It is sent whatever the
  // answer above was, and its own outcome goes to debug only and leaves `accepted` as it is.
  auto precious = client.call("preciousblock", kovan::rpc::Json::array({std::string(hash_text)}));
  if (precious.ok()) {
    KLOG_DEBUG(kTarget, "preciousblock {} sent to {}", hash_text, label);
  } else {
    KLOG_DEBUG(kTarget, "preciousblock to {} failed: {}", label, precious.error().display());
  }
  return accepted;
}

// Takes its arguments by value because it may still be running after `submit_block` has returned.
void run_redundant_submit(SubmitRoute route, std::shared_ptr<const FoundBlock> block, std::string hash_text) {
  // The event is posted before the extra nodes are tried, so a slow one cannot delay it.
  if (submit_block_to_node(route.node, kRedundantLabel, *block, hash_text)) {
    route.signal->post_block_event(hash_text);
  }
  // One after another, numbered from 0 in configuration order. Their answers are logged but post
  // no event.
  for (size_t i = 0; i < route.extra_nodes.size(); ++i) {
    (void)submit_block_to_node(route.extra_nodes[i], fmt::format("extra node {}", i), *block, hash_text);
  }
}

void submit_block(const SubmitRoute& route, const Job& job, uint8_t selection, uint8_t marker,
                  std::span<const uint8_t, kovan::chain::ShareHeader::kSize> header, std::string_view hash_text,
                  const ThreadStarter& start_thread) {
  std::optional<FoundBlock> found = found_block(job, selection, marker, header);
  if (!found.has_value()) {
    KLOG_ERROR(kTarget, "could not assemble the block for {}", hash_text);
    return;
  }
  // Shared by both roads and freed by whichever finishes last; being const, it can be read by both
  // without a lock.
  auto block = std::make_shared<const FoundBlock>(std::move(*found));
  KLOG_DEBUG(kTarget, "Block Payload: {}", kovan::to_hex(block->bytes()));

  // The second road starts first, so a slow or failing upstream answer
  // never holds back the redundant and extra submissions.
  auto redundant = [route, block, hash = std::string(hash_text)]() mutable {
    run_redundant_submit(std::move(route), std::move(block), std::move(hash));
  };
  // A failed start is only a warning, since the upstream submission below still goes ahead.
  if (auto err = start_thread("submitblock", std::move(redundant))) {
    KLOG_WARN(kTarget, "could not start the redundant submitblock thread: {}", *err);
  }

  // An empty directory switches saving off. The file is written before the node is called, so it
  // does not depend on the node's answer, and a failed save does not hold the block back.
  if (!route.save_dir.empty()) {
    const std::string path = submission_path(route.save_dir, hash_text);
    if (auto err = write_whole_file(path, submission_request_json(hash_text, kovan::to_hex(block->bytes())))) {
      KLOG_WARN(kTarget, "could not save the block submission to {}: {}", path, *err);
    }
  }

  // A duplicate counts as accepted, so both roads may post the event for the same hash.
  if (submit_block_to_node(route.node, kUpstreamLabel, *block, hash_text)) {
    route.signal->post_block_event(std::string(hash_text));
  }
}

SubmitRoute submit_route(const config::Config& config, kovan::rpc::RpcClient node,
                         std::shared_ptr<TemplateSignal> signal) {
  // A found block goes over connections kept open: no handshake between the
  // share and the node (a block sent twice is answered "duplicate").
  std::vector<kovan::rpc::RpcClient> extra;
  for (const auto& client : kovan::rpc::parse_extra_block_submission_urls(config.extra_block_submissions.urls)) {
    extra.push_back(client.with_kept_connections());
  }
  return SubmitRoute{node.with_kept_connections(), std::move(extra), config.mining.save_submitblocks_dir,
                     std::move(signal)};
}

// The returned function owns the route, so it can be kept and called for each found block.
BlockSubmitter block_submitter(SubmitRoute route) {
  return [route = std::move(route)](const Job& job, uint8_t selection, uint8_t marker,
                                    std::span<const uint8_t, kovan::chain::ShareHeader::kSize> header,
                                    std::string_view hash_text) {
    submit_block(route, job, selection, marker, header, hash_text);
  };
}

}  // namespace kovan_gateway
