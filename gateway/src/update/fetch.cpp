/*
 * Runs an update fetch as a chain of checks in which the first failure becomes the JSON report
 * with exit code 1. The signed manifest is downloaded and checked first, and only its verified
 * fields decide whether a package is needed and where it comes from. The package then streams
 * through a sink that hashes and writes each chunk, and the file is committed only once the digest
 * matches.
 */
#include "update/fetch.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "update/manifest.h"
#include "update/package_file.h"

namespace kovan_gateway::update {

namespace {

std::string dump(const nlohmann::ordered_json& report) {
  return report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

FetchOutcome failure(std::string message) {
  nlohmann::ordered_json report;
  report["ok"] = false;
  report["error"] = std::move(message);
  return {dump(report), 1};
}

// Hashes and saves the package as it arrives.
struct PackageSink {
  PackageFile& file;
  crypto_hash_sha256_state hash;

  std::optional<std::string> operator()(std::string_view chunk) {
    // The hash covers the bytes as received, in order, so the package never has to be held in
    // memory or read back.
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    if (auto failed = file.write(chunk)) return "could not save the package: " + *failed;
    return std::nullopt;
  }
};

}  // namespace

FetchOutcome fetch_update(const ReleaseArea& area, const FetchRequest& request, Downloader& downloader,
                          const kovan::Clock& clock, std::string_view build_commit) {
  if (request.platform != "linux" && request.platform != "windows") {
    return failure("platform must be linux or windows");
  }
  auto key = release_key(area.public_key_base64);
  if (!key) return failure(key.error());
  // sodium_init returns 1 when the library is already initialized, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return failure("the signature library could not start");

  auto manifest = download_limited(downloader, area.base_url + kManifestPath, kMaxManifestBytes);
  if (!manifest) return failure(manifest.error());
  auto signature = download_limited(downloader, area.base_url + kSignaturePath, kMaxSignatureBytes);
  if (!signature) return failure(signature.error());

  const ReleaseCheck check{request.platform, request.min_serial, clock.unix(), area.base_url, build_commit};
  auto release = check_release(*manifest, *signature, *key, check);
  if (!release) return failure(release.error());

  nlohmann::ordered_json report;
  report["ok"] = true;
  report["serial"] = release->serial;
  report["label"] = release->label;
  report["gateway_commit"] = release->gateway_commit;
  report["current"] = release->current;
  // Returning here means that nothing is created in the target directory when the release is
  // already running.
  if (release->current) return {dump(report), 0};

  const std::string& url = release->package_url;
  // Takes the part after the last slash: a URL ending in "/v2/app.zip" gives "app.zip".
  const std::string name = url.substr(url.rfind('/') + 1);
  const std::string into(request.into);
  auto file = PackageFile::create(into, name);
  if (!file) return failure("could not save the package: " + file.error());

  PackageSink sink{*file, {}};
  crypto_hash_sha256_init(&sink.hash);
  // BodySink is a std::function and would copy the sink. With std::ref the chunks update this very
  // hash state; a copy would leave sink.hash as initialized and the checksum would not match.
  if (auto failed = downloader.get(url, kMaxPackageBytes, std::ref(sink))) return failure(*failed);
  std::array<uint8_t, 32> digest{};
  crypto_hash_sha256_final(&sink.hash, digest.data());
  const std::string got = lower_hex(digest);
  // The digests are compared as text, so the manifest's value must be in lower-case hex as well.
  if (got != release->package_sha256) {
    return failure(fmt::format("the downloaded package failed its checksum (got {}); nothing was installed", got));
  }
  // Comes after the checksum test on purpose: a mismatch returns above without committing the
  // file.
  if (auto failed = file->commit()) return failure("could not save the package: " + *failed);

  report["file"] = (std::filesystem::path(into) / name).string();
  return {dump(report), 0};
}

int run_fetch_update(const ReleaseArea& area, std::string_view platform, std::string_view into, uint64_t min_serial) {
  CurlDownloader downloader(area);
  FetchOutcome outcome = fetch_update(area, FetchRequest{platform, into, min_serial}, downloader,
                                      kovan::SystemClock::instance(), build_commit_id());
  outcome.report.push_back('\n');
  std::fwrite(outcome.report.data(), 1, outcome.report.size(), stdout);
  std::fflush(stdout);
  return outcome.exit_code;
}

}  // namespace kovan_gateway::update
