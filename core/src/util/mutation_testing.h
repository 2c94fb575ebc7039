// Deterministic hostile inputs for decoder robustness tests: a fixed-seed
// generator and the byte and JSON mutations of a valid input (truncations,
// bit flips, length-like fields forced to edge values, repeated sections,
// random bytes, values of the wrong type). Each byte mutation is handed over
// in a heap block of exactly its size, so a read one past the end is caught
// by AddressSanitizer. Header only; used only by test executables. Not
// synchronized: one generator per test.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovan::testing {

// SplitMix64: the same sequence on every platform and standard library.
class Prng {
 public:
  explicit Prng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n); n must not be 0.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  uint8_t byte() { return static_cast<uint8_t>(next()); }
  bool chance(size_t one_in) { return below(one_in) == 0; }

 private:
  uint64_t state_;
};

// Calls `use` with a copy of `bytes` in a heap block of exactly that size.
template <class F>
void with_exact_copy(std::span<const uint8_t> bytes, F&& use) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size()]);
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  use(std::span<const uint8_t>(block.get(), bytes.size()));
}

inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline std::vector<uint8_t> bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// One random change: a bit flip, a random byte, a run inserted or erased, a
// run repeated in place, a cut, or random bytes appended.
inline void mutate_once(std::vector<uint8_t>& b, Prng& rng) {
  switch (rng.below(7)) {
    case 0:
      if (!b.empty()) b[rng.below(b.size())] ^= uint8_t(1u << rng.below(8));
      return;
    case 1:
      if (!b.empty()) b[rng.below(b.size())] = rng.byte();
      return;
    case 2: {
      const size_t at = rng.below(b.size() + 1);
      std::vector<uint8_t> run(1 + rng.below(16));
      for (auto& x : run) x = rng.byte();
      b.insert(b.begin() + static_cast<ptrdiff_t>(at), run.begin(), run.end());
      return;
    }
    case 3:
      if (!b.empty()) {
        const size_t at = rng.below(b.size());
        const size_t n = 1 + rng.below(b.size() - at);
        b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
      }
      return;
    case 4:
      if (!b.empty()) {
        const size_t at = rng.below(b.size());
        const size_t n = 1 + rng.below(std::min<size_t>(b.size() - at, 64));
        const std::vector<uint8_t> run(b.begin() + static_cast<ptrdiff_t>(at),
                                       b.begin() + static_cast<ptrdiff_t>(at + n));
        const size_t times = 1 + rng.below(8);
        for (size_t i = 0; i < times; ++i) b.insert(b.begin() + static_cast<ptrdiff_t>(at + n), run.begin(), run.end());
      }
      return;
    case 5:
      b.resize(rng.below(b.size() + 1));
      return;
    case 6: {
      const size_t n = 1 + rng.below(32);
      for (size_t i = 0; i < n; ++i) b.push_back(rng.byte());
      return;
    }
  }
}

// Which mutations `for_each_mutation` makes. Inputs behind a signature or a
// MAC cost a crypto operation each; their tests leave out the exhaustive
// groups and rely on truncations and random rounds.
struct MutationPlan {
  uint64_t seed = 1;
  size_t random_rounds = 2000;
  bool truncations = true;  // each length 0 .. size-1, and the input twice over
  bool bit_flips = true;    // each single bit
  bool edge_fields = true;  // each 1/2/4/8-byte field set to 0, 1, signed max, all ones
};

// Every mutation of `valid` the plan asks for, each passed to `use` as an
// exact-size span:
//  - each truncation (lengths 0 .. size-1) and the input repeated twice;
//  - each single-bit flip;
//  - at each offset, a 1-, 2-, 4- and 8-byte little-endian field (where it
//    fits) set to 0, 1, its signed maximum and all ones, so that whatever
//    length or count sits there becomes zero, tiny, huge or the maximum;
//  - `random_rounds` inputs with one to four random changes each, and
//    `random_rounds / 4` strings of random bytes up to twice the size.
// Returns how many inputs were made.
template <class F>
size_t for_each_mutation(std::span<const uint8_t> valid, const MutationPlan& plan, F&& use) {
  size_t made = 0;
  auto emit = [&](std::span<const uint8_t> b) {
    ++made;
    with_exact_copy(b, use);
  };
  const std::vector<uint8_t> base(valid.begin(), valid.end());
  if (plan.truncations) {
    for (size_t n = 0; n < base.size(); ++n) emit(std::span(base).first(n));
    std::vector<uint8_t> twice = base;
    twice.insert(twice.end(), base.begin(), base.end());
    emit(twice);
  }
  std::vector<uint8_t> work = base;
  for (size_t i = 0; plan.bit_flips && i < base.size() * 8; ++i) {
    work[i / 8] ^= uint8_t(1u << (i % 8));
    emit(work);
    work[i / 8] ^= uint8_t(1u << (i % 8));
  }
  for (size_t width : {size_t{1}, size_t{2}, size_t{4}, size_t{8}}) {
    if (!plan.edge_fields) break;
    const uint64_t all = width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
    const uint64_t values[] = {0, 1, all >> 1, all};
    for (size_t at = 0; at + width <= base.size(); ++at) {
      for (uint64_t v : values) {
        for (size_t k = 0; k < width; ++k) work[at + k] = uint8_t(v >> (8 * k));
        emit(work);
      }
      for (size_t k = 0; k < width; ++k) work[at + k] = base[at + k];
    }
  }
  Prng rng(plan.seed);
  for (size_t round = 0; round < plan.random_rounds; ++round) {
    std::vector<uint8_t> b = base;
    const size_t changes = 1 + rng.below(4);
    for (size_t c = 0; c < changes; ++c) mutate_once(b, rng);
    emit(b);
  }
  for (size_t round = 0; round < plan.random_rounds / 4; ++round) {
    std::vector<uint8_t> b(rng.below(2 * base.size() + 2));
    for (auto& x : b) x = rng.byte();
    emit(b);
  }
  return made;
}

// ---- JSON documents ----

using Json = nlohmann::ordered_json;

// Values a decoder may meet where it expects something else: every JSON
// type, numbers at the edges of each integer width and beyond, fractions,
// NaN, hex texts of odd length, with a bad digit or one digit too many, and
// a long text. Giant arrays are left to the caller (they cost time per use).
inline std::vector<Json> hostile_json_values() {
  std::vector<Json> v;
  v.emplace_back(nullptr);
  v.emplace_back(true);
  v.emplace_back(false);
  v.emplace_back(0);
  v.emplace_back(1);
  v.emplace_back(-1);
  v.emplace_back(std::numeric_limits<int64_t>::min());
  v.emplace_back(std::numeric_limits<int64_t>::max());
  v.emplace_back(std::numeric_limits<uint64_t>::max());
  v.emplace_back(uint64_t{1} << 32);
  v.emplace_back(uint64_t{0xFFFFFFFF});
  v.emplace_back(0.5);
  v.emplace_back(5.0);
  v.emplace_back(-0.0);
  v.emplace_back(1e308);
  v.emplace_back(std::nan(""));
  v.emplace_back("");
  v.emplace_back("5");
  v.emplace_back("abc");
  v.emplace_back("0g");
  v.emplace_back(std::string(64, 'z'));
  v.emplace_back(std::string(63, 'a'));
  v.emplace_back(std::string(65, 'a'));
  v.emplace_back(std::string(64, 'F'));
  v.emplace_back(std::string(8, 'f'));
  v.emplace_back("+1234567");
  v.emplace_back(std::string(4096, '0'));
  v.emplace_back(std::string("\xff\xfe\x00\x01", 4));
  v.emplace_back(Json::array());
  v.emplace_back(Json::array({Json::array({Json::array()})}));
  v.emplace_back(Json::object());
  v.emplace_back(Json::object({{"", nullptr}}));
  return v;
}

// A place in a document: a chain of object keys and array indexes.
struct JsonStep {
  bool is_key = false;
  std::string key;
  size_t index = 0;
};
using JsonPath = std::vector<JsonStep>;

// Every place in `doc` below the root, parents before their members.
inline void collect_json_paths(const Json& doc, JsonPath& prefix, std::vector<JsonPath>& out) {
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      prefix.push_back(JsonStep{true, key, 0});
      out.push_back(prefix);
      collect_json_paths(value, prefix, out);
      prefix.pop_back();
    }
  } else if (doc.is_array()) {
    for (size_t i = 0; i < doc.size(); ++i) {
      prefix.push_back(JsonStep{false, {}, i});
      out.push_back(prefix);
      collect_json_paths(doc[i], prefix, out);
      prefix.pop_back();
    }
  }
}

inline std::vector<JsonPath> json_paths(const Json& doc) {
  std::vector<JsonPath> out;
  JsonPath prefix;
  collect_json_paths(doc, prefix, out);
  return out;
}

// The value at `path` and its parent, or null when the path no longer exists.
inline Json* json_at(Json& doc, const JsonPath& path, Json** parent = nullptr) {
  Json* at = &doc;
  for (const auto& step : path) {
    if (parent != nullptr) *parent = at;
    if (step.is_key) {
      if (!at->is_object()) return nullptr;
      auto it = at->find(step.key);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else {
      if (!at->is_array() || step.index >= at->size()) return nullptr;
      at = &(*at)[step.index];
    }
  }
  return at;
}

// Removes the member or element at `path`; false when it is not there.
inline bool json_remove(Json& doc, const JsonPath& path) {
  if (path.empty()) return false;
  Json* parent = nullptr;
  if (json_at(doc, path, &parent) == nullptr || parent == nullptr) return false;
  if (path.back().is_key) {
    parent->erase(path.back().key);
  } else {
    parent->erase(path.back().index);
  }
  return true;
}

// Every JSON mutation of `valid`, each passed to `use` as a document:
//  - each member or element removed;
//  - each member or element replaced by each hostile value;
//  - `random_rounds` documents with one to three random changes (a removal,
//    a hostile value, an array element repeated, an object emptied).
// Returns how many documents were made.
template <class F>
size_t for_each_json_mutation(const Json& valid, uint64_t seed, size_t random_rounds, F&& use) {
  size_t made = 0;
  const std::vector<JsonPath> paths = json_paths(valid);
  const std::vector<Json> hostile = hostile_json_values();
  for (const auto& path : paths) {
    Json doc = valid;
    if (json_remove(doc, path)) {
      ++made;
      use(static_cast<const Json&>(doc));
    }
    for (const auto& value : hostile) {
      Json replaced = valid;
      Json* at = json_at(replaced, path);
      if (at == nullptr) continue;
      *at = value;
      ++made;
      use(static_cast<const Json&>(replaced));
    }
  }
  Prng rng(seed);
  for (size_t round = 0; round < random_rounds; ++round) {
    Json doc = valid;
    const size_t changes = 1 + rng.below(3);
    for (size_t c = 0; c < changes; ++c) {
      const std::vector<JsonPath> now = json_paths(doc);
      if (now.empty()) break;
      const JsonPath& path = now[rng.below(now.size())];
      Json* at = json_at(doc, path);
      if (at == nullptr) continue;
      switch (rng.below(4)) {
        case 0:
          json_remove(doc, path);
          break;
        case 1:
          *at = hostile[rng.below(hostile.size())];
          break;
        case 2:
          if (at->is_array() && !at->empty()) {
            const Json element = (*at)[rng.below(at->size())];
            const size_t times = 1 + rng.below(64);
            for (size_t i = 0; i < times; ++i) at->push_back(element);
          } else {
            *at = Json::array({*at, *at});
          }
          break;
        case 3:
          if (at->is_object()) {
            *at = Json::object();
          } else {
            *at = hostile[rng.below(hostile.size())];
          }
          break;
      }
    }
    ++made;
    use(static_cast<const Json&>(doc));
  }
  return made;
}

}  // namespace kovan::testing
