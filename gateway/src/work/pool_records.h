// What the pool decides, carried into job building: the pool configuration in
// force, the pool's coinbase outputs for one template and the
// anti-block-withholding assignment in force. Plain values: copied or shared
// read-only, never changed after they are made. They keep the pool link's
// namespace, whose session makes them; they live here because job building,
// below the pool link, reads them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kovan_gateway::orvel {

struct PoolParams {
  std::vector<uint8_t> payout_script;  // 0..83 bytes: the script the coinbase pays
  std::string tag;                     // at most 81 bytes, written into the coinbase
  uint64_t prime_id = 0;               // the version-1 form sends 32 bits, widened here
  uint64_t min_diff = 0;               // a power of two
  bool v3 = false;
  bool abw_disabled = false;  // version-3 form only
  bool operator==(const PoolParams&) const = default;
};

struct SplitOutput {
  std::vector<uint8_t> script;  // 2..64 bytes
  uint64_t value = 0;           // satoshis
  bool operator==(const SplitOutput&) const = default;
};

struct CoinbaserSplit {
  static constexpr size_t kMaxOutputs = 512;
  std::vector<SplitOutput> outputs;  // in message order, at most kMaxOutputs
  uint64_t total = 0;                // satoshis the pool answered for
  uint8_t id = 0;                    // carried by jobs as split_id
  bool operator==(const CoinbaserSplit&) const = default;
};

struct AbwActiveSlot {
  uint8_t slot = 0;  // 0..15
  std::array<uint8_t, 32> commitment{};
  bool operator==(const AbwActiveSlot&) const = default;
};

}  // namespace kovan_gateway::orvel
