// The release-fetch report.
#include "update/fetch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kovan_gateway::update {
namespace {

TEST(FetchUpdate, ReportsAndFails) {
  struct Case {
    std::string platform;
    std::string report;
  } cases[] = {
      {"linux", R"({"ok":false,"platform":"linux","error":"this build has no release-signing key; update by hand"})"},
      {"windows",
       R"({"ok":false,"platform":"windows","error":"this build has no release-signing key; update by hand"})"},
      {"Linux", R"({"ok":false,"error":"unknown platform; use linux or windows"})"},
      {"", R"({"ok":false,"error":"unknown platform; use linux or windows"})"},
      {"linux\n\xff", R"({"ok":false,"error":"unknown platform; use linux or windows"})"},
  };
  for (const auto& c : cases) {
    int code = 0;
    EXPECT_EQ(fetch_update_report(c.platform, ".", 0, code), c.report);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(nlohmann::json::accept(c.report));
  }
}

}  // namespace
}  // namespace kovan_gateway::update
