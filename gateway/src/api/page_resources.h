// The page sources of gateway/pages, held in the program: a build step turns
// each file into bytes of the executable, so the pages work without any file
// beside the program. The dashboard template and both shared resources have
// LF line ends, the settings template CRLF. Each call returns a view of
// static storage; safe from any thread.
#pragma once

#include <string_view>

namespace kovan_gateway::api::page_resources {

std::string_view dashboard_template();
std::string_view settings_template();
std::string_view shared_css();
std::string_view shared_js();

}  // namespace kovan_gateway::api::page_resources
