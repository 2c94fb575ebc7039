#include <cstdlib>
#include <string>
#include <vector>

#include "app/entry.h"
#include "config/builtin_pool.h"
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

#ifdef KOVAN_POOL_TEST_BUILD
// The fake pools of a functional test stand in for the built-in pool:
// KOVAN_TEST_BUILTIN_POOL is "host;pplns port;pplns key;solo port;solo key".
void use_test_builtin_pool() {
  const char* spec = std::getenv("KOVAN_TEST_BUILTIN_POOL");
  if (spec == nullptr) return;
  std::vector<std::string> parts(1);
  for (const char* c = spec; *c != '\0'; ++c) {
    if (*c == ';') {
      parts.emplace_back();
    } else {
      parts.back() += *c;
    }
  }
  if (parts.size() != 5) return;
  kovan_gateway::config::BuiltinPool pool;
  pool.host = parts[0];
  pool.port_pplns = static_cast<uint16_t>(std::stoul(parts[1]));
  pool.pubkey_pplns = parts[2];
  pool.port_solo = static_cast<uint16_t>(std::stoul(parts[3]));
  pool.pubkey_solo = parts[4];
  kovan_gateway::config::replace_builtin_pool(std::move(pool));
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef KOVAN_POOL_TEST_BUILD
  use_test_builtin_pool();
#endif
  return kovan_gateway::gateway_main(argc, argv, release_area());
}
