// The one-shot release fetch of `--fetch-update`.
//
// This build carries no release-signing key, so the fetch can verify nothing:
// it checks the platform and reports, as its one-line JSON report, that the
// gateway is updated by hand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovan_gateway::update {

// Writes the JSON report line to standard output; returns the exit code, 0
// on success and 1 on any failure.
int run_fetch_update(std::string_view platform, std::string_view into, uint64_t min_serial);
// The report line run_fetch_update writes (without the line break).
std::string fetch_update_report(std::string_view platform, std::string_view into, uint64_t min_serial, int& code);

}  // namespace kovan_gateway::update
