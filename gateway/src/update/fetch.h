// The one-shot release fetch of `--fetch-update PLATFORM --into DIR
// --min-serial N`: download the signed manifest and its signature from the
// release area, check the signature and every field, then either report that
// the release is the running build or download the platform's package,
// check its SHA-256 while it arrives and save it into DIR. The result is one
// line of compact JSON on standard output and the exit code (0 or 1). Runs
// alone on the main thread before the configuration is read; logs nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "update/download.h"
#include "update/release_area.h"
#include "util/clock.h"

namespace kovan_gateway::update {

struct FetchRequest {
  std::string_view platform;
  std::string_view into = ".";
  uint64_t min_serial = 0;
};

struct FetchOutcome {
  std::string report;  // without the line break
  int exit_code = 1;
};

// The fetch with its downloader, clock and running build swapped in.
FetchOutcome fetch_update(const ReleaseArea& area, const FetchRequest& request, Downloader& downloader,
                          const kovan::Clock& clock, std::string_view build_commit);

// Over libcurl with the system clock and this build's commit; writes the
// report line to standard output and returns the exit code.
int run_fetch_update(const ReleaseArea& area, std::string_view platform, std::string_view into, uint64_t min_serial);

}  // namespace kovan_gateway::update
