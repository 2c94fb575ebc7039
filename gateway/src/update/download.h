// Downloads from the release area, behind an interface so that the fetch's
// checks can be tested without a network. `CurlDownloader` speaks https
// only, checks the server's certificate and host name, caps the status
// line, the headers and the body, and follows a redirect only to a URL below
// the release area's base URL. One download at a time per downloader; the
// fetch runs alone on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/release_area.h"
#include "util/result.h"

namespace kovan_gateway::update {

// Takes the body of a 200 answer as it arrives; an error text stops the
// download and becomes its result as it stands.
using BodySink = std::function<std::optional<std::string>(std::string_view chunk)>;

class Downloader {
 public:
  virtual ~Downloader() = default;
  // One GET of `url` with at most `cap` body bytes. Returns the report's
  // message on failure: "download failed (URL): ...", "download too large
  // (URL)", or the sink's own text.
  virtual std::optional<std::string> get(const std::string& url, uint64_t cap, const BodySink& sink) = 0;
};

// The whole body of `url`, at most `cap` bytes, or the report's message.
kovan::Result<std::string, std::string> download_limited(Downloader& downloader, const std::string& url, uint64_t cap);

class CurlDownloader final : public Downloader {
 public:
  explicit CurlDownloader(ReleaseArea area) : area_(std::move(area)) {}
  std::optional<std::string> get(const std::string& url, uint64_t cap, const BodySink& sink) override;

 private:
  ReleaseArea area_;
};

}  // namespace kovan_gateway::update
