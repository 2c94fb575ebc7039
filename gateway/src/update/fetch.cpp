#include "update/fetch.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace kovan_gateway::update {

std::string fetch_update_report(std::string_view platform, std::string_view into, uint64_t min_serial, int& code) {
  (void)into;
  (void)min_serial;
  nlohmann::ordered_json report;
  report["ok"] = false;
  if (platform != "linux" && platform != "windows") {
    report["error"] = "unknown platform; use linux or windows";
  } else {
    report["platform"] = std::string(platform);
    report["error"] = "this build has no release-signing key; update by hand";
  }
  code = 1;
  return report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int run_fetch_update(std::string_view platform, std::string_view into, uint64_t min_serial) {
  int code = 1;
  std::string line = fetch_update_report(platform, into, min_serial, code);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return code;
}

}  // namespace kovan_gateway::update
