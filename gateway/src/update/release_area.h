// Where signed releases come from: the download area's base URL and the
// release-signing public key that the build was configured with, plus the
// fixed places and limits of the release files. A plain value, built once by
// the program's entry from its compile-time settings.
#pragma once

#include <cstdint>
#include <string>

namespace kovan_gateway::update {

struct ReleaseArea {
  // An https URL ending in "/"; every release file lies below it.
  std::string base_url;
  // 44 characters of standard Base64 for a 32-byte Ed25519 key; empty when
  // the build has no key.
  std::string public_key_base64;
  // Test builds only. A CA bundle trusted in place of the system's, and a
  // libcurl connect-to entry ("HOST:PORT:HOST2:PORT2") that sends the
  // connections for the base URL's host to a loopback port chosen at test
  // time. Both empty in a release build.
  std::string ca_file;
  std::string connect_to;
};

inline constexpr const char* kManifestPath = "update/manifest.json";
inline constexpr const char* kSignaturePath = "update/manifest.json.sig";

inline constexpr uint64_t kMaxManifestBytes = 65'536;
inline constexpr uint64_t kMaxSignatureBytes = 65'536;
// The largest package saved: 512 MiB.
inline constexpr uint64_t kMaxPackageBytes = 536'870'912;
// Per response: the status line and, separately, all header lines together.
inline constexpr size_t kMaxStatusLineBytes = 8192;
inline constexpr size_t kMaxHeaderBytes = 8192;
inline constexpr int kMaxRedirects = 100;
// Bounds each request as a whole, the package download included.
inline constexpr long kRequestTimeoutSeconds = 600;

}  // namespace kovan_gateway::update
