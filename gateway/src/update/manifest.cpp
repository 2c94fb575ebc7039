/*
 * Decides whether a signed release manifest may lead to a package download and extracts what the
 * download needs. check_release drives the work: it decodes the signature text, verifies it over
 * the raw manifest bytes, and only then parses the JSON and tests the fields with the small
 * predicates defined above it. The first failure ends the check with its message. The key comes
 * from release_key and must be obtained beforehand; the time, lowest serial, base URL and build id
 * arrive in ReleaseCheck, so nothing is kept between calls.
 */
#include "update/manifest.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "kovan_version.h"
#include "update/unicode.h"
#include "util/hex.h"
#include "util/text.h"
#include "util/utf8_lossy.h"

namespace kovan_gateway::update {

namespace {

// Gives 0 to 63, or -1 for a character outside the alphabet. "=" is outside it too, which is how
// padding in a wrong place gets refused.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return kovan::hex_digit(c) >= 0; });
}

// The length test comes first because the subtraction would wrap around for a text shorter than
// the suffix.
bool has_suffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A member that is a JSON integer of at least zero (not a fraction, not a
// text).
std::optional<uint64_t> unsigned_member(const nlohmann::json& manifest, const char* key) {
  if (!manifest.is_object()) return std::nullopt;
  auto it = manifest.find(key);
  // The parser stores a non-negative integer as unsigned, -1 as signed and 1.0 as floating point,
  // so the last two are refused. An integer too large for 64 bits becomes floating point and is
  // refused as well.
  if (it == manifest.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

}  // namespace

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // Counts at most two pads: "TWE=" gives 1 and "TQ==" gives 2. In "T===" the third "=" is left
  // over and fails as an ordinary character.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t pad_here = last ? padding : 0;
    uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k >= 4 - pad_here) {
        v = 0;
      } else {
        v = base64_value(text[i + k]);
        if (v < 0) return std::nullopt;
      }
      // Four 6-bit values fill 24 bits. "TWFu" gives 19, 22, 5 and 46, which make 0x4D616E, the
      // bytes of "Man".
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<uint8_t>(acc >> 16));
    // Padding drops bytes from the low end, and the dropped bits must be zero. "TR==" gives
    // 0x4D1000, whose low 16 bits are not zero, so it is refused; otherwise it would decode to "M"
    // just like "TQ==".
    if (pad_here < 2) out.push_back(static_cast<uint8_t>(acc >> 8));
    if (pad_here < 1) out.push_back(static_cast<uint8_t>(acc));
    // Canonical: the bits that padding leaves over are zero.
    if ((pad_here == 1 && (acc & 0xFF) != 0) || (pad_here == 2 && (acc & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

kovan::Result<PublicKey, std::string> release_key(std::string_view key_base64) {
  // An empty text decodes successfully to no bytes, so it needs its own test below; without it the
  // length check would call the key malformed.
  auto bytes = base64_decode(key_base64);
  // An empty text is how a build says it has no key at all.
  if (key_base64.empty() || !bytes) {
    return kovan::Err(std::string("this build has no release-signing key; update by hand"));
  }
  if (bytes->size() != PublicKey{}.size()) {
    return kovan::Err(std::string("this build's release-signing key is malformed"));
  }
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string build_commit_id(std::string_view version_text) {
  size_t open = version_text.find('(');
  if (open == std::string_view::npos) return {};
  std::string_view id = version_text.substr(open + 1);
  while (!id.empty() && id.back() == ')') id.remove_suffix(1);
  while (has_suffix(id, "-dirty")) id.remove_suffix(6);
  // The order matters: closing parentheses go first, since "-dirty" is only found at the very end.
  // "(960E303AA514-dirty))" loses both parentheses, then the suffix, and is lowered last, so the
  // suffix is matched in lower case only.
  return kovan::to_lower_ascii(id);
}

std::string build_commit_id() { return build_commit_id(KOVAN_VERSION_TEXT); }

std::optional<std::string> manifest_string(const nlohmann::json& manifest, std::string_view key) {
  if (!manifest.is_object()) return std::nullopt;
  auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool manifest_label_ok(std::string_view label) { return !label.empty() && label.size() <= 64; }

bool manifest_commit_ok(std::string_view commit) { return commit.size() == 12 && all_hex(commit); }

// Leaving out "%" means that dots cannot be hidden in an escaped form. An empty path passes here;
// url_below_base rules it out by length.
bool package_path_chars_ok(std::string_view path) {
  return std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
  });
}

bool has_dot_dot(std::string_view path) { return path.find("..") != std::string_view::npos; }

// A plain byte comparison without URL parsing, so the base should end in "/": then ".../gw/" does
// not match ".../gwx/a". An empty base is refused because it would be a prefix of any URL.
bool url_below_base(std::string_view base, std::string_view url) {
  if (base.empty() || url.size() <= base.size() || url.substr(0, base.size()) != base) return false;
  std::string_view rest = url.substr(base.size());
  return package_path_chars_ok(rest) && !has_dot_dot(rest);
}

std::array<uint8_t, 32> sha256_digest(std::string_view bytes) {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

std::string lower_hex(const std::array<uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

kovan::Result<Release, std::string> check_release(std::string_view manifest, std::string_view signature,
                                                  const PublicKey& key, const ReleaseCheck& check) {
  using E = kovan::Err<std::string>;
  const std::string sig_text = kovan::utf8_lossy(signature);
  auto sig = base64_decode(trim_white_space(sig_text));
  // The length must be checked before verification, which takes only a pointer and reads 64 bytes
  // from it.
  if (!sig || sig->size() != crypto_sign_BYTES) return E("the update signature is malformed");
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                  key.data()) != 0) {
    return E("the update signature does not match Tovik Pool's release key; nothing was installed");
  }

  // With exceptions turned off, bad JSON comes back as a discarded value and not as a throw.
  nlohmann::json doc = nlohmann::json::parse(manifest, nullptr, false);
  if (doc.is_discarded()) return E("the signed manifest is not valid JSON");

  auto schema = unsigned_member(doc, "schema");
  // Tested ahead of the other fields, so a manifest in another layout gets the advice to update by
  // hand and not a complaint about some member.
  if (!schema || *schema != 1) return E("this manifest needs a newer updater; update by hand once");
  auto serial = unsigned_member(doc, "serial");
  if (!serial) return E("manifest has no serial");
  // An equal serial passes, so the release already applied can be fetched again.
  if (*serial < check.min_serial) {
    return E(fmt::format("refusing an older release (serial {}, already applied {})", *serial, check.min_serial));
  }
  auto expires = unsigned_member(doc, "expires");
  if (!expires) return E("manifest has no expiry");
  if (*expires <= check.now) return E("the signed manifest has expired; the pool has to re-sign it");
  auto label = manifest_string(doc, "label");
  if (!label || !manifest_label_ok(*label)) return E("manifest has no label");
  auto commit = manifest_string(doc, "gateway_commit");
  if (!commit || !manifest_commit_ok(*commit)) return E("manifest has no gateway commit");

  auto platform = doc.find(check.platform);
  if (platform == doc.end()) return E(fmt::format("this release has no {} package", check.platform));
  // An entry of the wrong type or without a URL becomes an empty text, which the URL rule below
  // refuses.
  std::string url = manifest_string(*platform, "url").value_or("");
  std::string sha = kovan::to_lower_ascii(manifest_string(*platform, "sha256").value_or(""));
  if (!url_below_base(check.base_url, url)) return E("the package URL is not on the pool's download area");
  if (sha.size() != 64 || !all_hex(sha)) return E("the package checksum is malformed");

  const std::string_view build = check.build_commit;
  // Compares only as many digits as the build id has, at most 12. The id "960e30" gives k = 6 and
  // matches "960e303aa514". The commit is not lowered, so an upper-case one does not match.
  const size_t k = std::min<size_t>(build.size(), 12);
  const bool current = !build.empty() && std::string_view(*commit).substr(0, k) == build.substr(0, k);
  return Release{*serial, std::move(*label), std::move(*commit), std::move(url), std::move(sha), current};
}

}  // namespace kovan_gateway::update
