// The signed release manifest: the release-signing key, the detached
// signature over the manifest's exact bytes, and every field that must hold
// before a package is downloaded. Pure functions (no clock, no network);
// safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kovan_gateway::update {

using PublicKey = std::array<uint8_t, 32>;

// Standard alphabet with canonical padding: a length that is a multiple of
// four, "=" only at the end, unused bits zero; no white space.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

// The built-in key text as a key, or the report's message: "this build has
// no release-signing key; update by hand" for an empty or undecodable text,
// "this build's release-signing key is malformed" for the wrong length.
kovan::Result<PublicKey, std::string> release_key(std::string_view key_base64);

// The commit id of a version text "0.1.29 (960e303aa514)": after the first
// "(", without trailing ")" and "-dirty", in lower case; empty without "(".
std::string build_commit_id(std::string_view version_text);
// The same for the running build.
std::string build_commit_id();

// A copy of the member `key` when it is a JSON string.
std::optional<std::string> manifest_string(const nlohmann::json& manifest, std::string_view key);
// 1 to 64 bytes.
bool manifest_label_ok(std::string_view label);
// Exactly 12 ASCII hexadecimal digits, either case.
bool manifest_commit_ok(std::string_view commit);
// Only ASCII letters, digits, "-", ".", "/" and "_".
bool package_path_chars_ok(std::string_view path);
bool has_dot_dot(std::string_view path);
// `url` is `base` followed by a non-empty path of the characters above,
// without "..". Package URLs and redirect targets must pass it.
bool url_below_base(std::string_view base, std::string_view url);

std::array<uint8_t, 32> sha256_digest(std::string_view bytes);
std::string lower_hex(const std::array<uint8_t, 32>& digest);

// What a manifest that passed every check says about the platform asked for.
struct Release {
  uint64_t serial = 0;
  std::string label;
  std::string gateway_commit;  // as written in the manifest
  std::string package_url;
  std::string package_sha256;  // 64 lower-case hexadecimal digits
  bool current = false;        // the manifest names the running build
  bool operator==(const Release&) const = default;
};

struct ReleaseCheck {
  std::string_view platform;  // "linux" or "windows"
  uint64_t min_serial = 0;
  uint64_t now = 0;  // Unix seconds
  std::string_view base_url;
  std::string_view build_commit;  // build_commit_id() of the running build
};

// Checks the signature over `manifest` first, then the manifest's fields in
// a fixed order; the first failure is the report's message. Nothing of the
// manifest is parsed before the signature holds.
kovan::Result<Release, std::string> check_release(std::string_view manifest, std::string_view signature,
                                                  const PublicKey& key, const ReleaseCheck& check);

}  // namespace kovan_gateway::update
