// The built-in pages: the dashboard and the settings page, each put together
// from its template with the shared style sheet and script. The pages carry
// no data (every figure comes from the JSON calls), so each is assembled once,
// on first use, and kept for the whole run; a request handler sends a copy.
//
// Thread-safety: the page accessors may be called from any thread at once
// (the first call builds the page under the language's static-init guard);
// `assemble_page` is a pure function.
#pragma once

#include <string>
#include <string_view>

namespace kovan_gateway::api {

// Where a template takes the shared style sheet and the shared script.
inline constexpr std::string_view kSharedCssMarker = "<!--shared-css-->";
inline constexpr std::string_view kSharedJsMarker = "<!--shared-js-->";

// Every style marker becomes "<style>\n" + css + "</style>"; then every
// script marker of the result becomes "\t<script>\n" + js + "\t</script>".
// The shared script therefore runs before the page's own scripts.
std::string assemble_page(std::string_view page_template, std::string_view shared_css, std::string_view shared_js);

// The same with the shared resources held in the program.
std::string assemble_page(std::string_view page_template);

// The assembled dashboard, served at "/" (and by the network view).
const std::string& dashboard_page();

// The assembled settings page, served at "/config".
const std::string& settings_page();

}  // namespace kovan_gateway::api
