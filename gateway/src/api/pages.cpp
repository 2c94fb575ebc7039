/*
 * Builds complete pages by text replacement: the shared style sheet and script are wrapped in
 * their tags and put where the template has markers. The page accessors keep the result in
 * function statics, so the references they return stay valid until the program's statics are
 * destroyed.
 */
#include "api/pages.h"

#include "api/page_resources.h"

namespace kovan_gateway::api {

namespace {

// Replaces every occurrence of `marker`, scanning left to right; inserted
// text is not scanned again.
std::string replace_all(std::string_view text, std::string_view marker, std::string_view replacement) {
  std::string out;
  out.reserve(text.size() + replacement.size());
  size_t from = 0;
  for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    // Continues after the marker in the source text. The marker must not be empty, or the search
    // would never advance.
    from = at + marker.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::string assemble_page(std::string_view page_template, std::string_view shared_css, std::string_view shared_js) {
  std::string style = "<style>\n";
  style.append(shared_css);
  style.append("</style>");
  std::string script = "\t<script>\n";
  script.append(shared_js);
  script.append("\t</script>");
  // The style goes in first, so a script marker inside the style sheet would be replaced too, but
  // not the reverse.
  return replace_all(replace_all(page_template, kSharedCssMarker, style), kSharedJsMarker, script);
}

std::string assemble_page(std::string_view page_template) {
  return assemble_page(page_template, page_resources::shared_css(), page_resources::shared_js());
}

const std::string& dashboard_page() {
  static const std::string page = assemble_page(page_resources::dashboard_template());
  return page;
}

const std::string& settings_page() {
  static const std::string page = assemble_page(page_resources::settings_template());
  return page;
}

}  // namespace kovan_gateway::api
