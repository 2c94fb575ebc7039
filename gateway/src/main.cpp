#include <cstdlib>
#include <string>

#include "app/entry.h"
#include "update/release_area.h"

namespace {

kovan_gateway::update::ReleaseArea release_area() {
  kovan_gateway::update::ReleaseArea area{KOVAN_RELEASE_BASE_URL, KOVAN_RELEASE_PUBLIC_KEY, {}, {}};
#ifdef KOVAN_RELEASE_TEST_BUILD
  // The fake release area's CA is made, and its port picked, when the test
  // runs; a release build has neither setting.
  if (const char* ca = std::getenv("KOVAN_RELEASE_TEST_CA")) area.ca_file = ca;
  if (const char* port = std::getenv("KOVAN_RELEASE_TEST_PORT")) {
    area.connect_to = std::string(KOVAN_RELEASE_TEST_AUTHORITY) + ":127.0.0.1:" + port;
  }
#endif
  return area;
}

}  // namespace

int main(int argc, char** argv) { return kovan_gateway::gateway_main(argc, argv, release_area()); }
