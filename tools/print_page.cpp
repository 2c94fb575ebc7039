// Prints one built-in page exactly as the gateway serves it, for the browser
// tests and the page benchmark: print_page dashboard|settings
#include <cstdio>
#include <cstring>
#include <string>

#include "api/pages.h"

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "dashboard") != 0 && std::strcmp(argv[1], "settings") != 0)) {
    std::fprintf(stderr, "usage: %s dashboard|settings\n", argv[0]);
    return 2;
  }
  const std::string& page = std::strcmp(argv[1], "dashboard") == 0 ? kovan_gateway::api::dashboard_page()
                                                                   : kovan_gateway::api::settings_page();
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
