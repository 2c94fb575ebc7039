// Page assembly and the resources held in the program.
#include "api/pages.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "api/page_resources.h"

namespace kovan_gateway::api {
namespace {

namespace res = page_resources;

TEST(AssemblePage, ReplacesEveryMarker) {
  struct Case {
    const char* page_template;
    const char* expected;
  };
  const Case cases[] = {
      {"a<!--shared-css-->b<!--shared-js-->c", "a<style>\nCSS\n</style>b\t<script>\nJS\n\t</script>c"},
      {"<!--shared-css--><!--shared-css-->", "<style>\nCSS\n</style><style>\nCSS\n</style>"},
      {"x<!--shared-js-->y<!--shared-js-->", "x\t<script>\nJS\n\t</script>y\t<script>\nJS\n\t</script>"},
      {"no markers <!--shared-cs-->", "no markers <!--shared-cs-->"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assemble_page(c.page_template, "CSS\n", "JS\n"), c.expected) << c.page_template;
  }
}

TEST(AssemblePage, InsertedTextIsNotScannedForTheSameMarker) {
  // A style sheet that happens to mention its own marker stays as written.
  EXPECT_EQ(assemble_page("<!--shared-css-->", "/* <!--shared-css--> */", ""),
            "<style>\n/* <!--shared-css--> */</style>");
}

TEST(PageResources, LineEndsAsHeld) {
  for (auto text : {res::dashboard_template(), res::shared_css(), res::shared_js()}) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
  }
  auto settings = res::settings_template();
  ASSERT_NE(settings.find('\n'), std::string_view::npos);
  for (size_t i = 0; i < settings.size(); ++i) {
    if (settings[i] == '\n') {
      ASSERT_TRUE(i > 0 && settings[i - 1] == '\r') << "bare LF at byte " << i;
    }
    if (settings[i] == '\r') {
      ASSERT_TRUE(i + 1 < settings.size() && settings[i + 1] == '\n') << "bare CR at byte " << i;
    }
  }
}

TEST(PageResources, SharedBlocksCannotEndEarly) {
  // A closing tag inside a shared resource would cut its block short.
  EXPECT_EQ(res::shared_js().find("</script"), std::string_view::npos);
  EXPECT_EQ(res::shared_css().find("</style"), std::string_view::npos);
  for (auto text : {res::shared_css(), res::shared_js()}) {
    EXPECT_EQ(text.find(kSharedCssMarker), std::string_view::npos);
    EXPECT_EQ(text.find(kSharedJsMarker), std::string_view::npos);
  }
}

TEST(BuiltInPages, AssembledOnceWithTheSharedResources) {
  struct Page {
    const std::string& text;
    const char* title;
    std::string_view own_script;  // text of the page's own script, or empty
  };
  const Page pages[] = {
      {dashboard_page(), "<title>Tovik QEN ORVEL</title>", "const POOL_SITE"},
      {settings_page(), "<title>Kovan Gateway settings</title>", ""},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.title);
    EXPECT_NE(p.text.find(p.title), std::string::npos);
    EXPECT_EQ(p.text.find(kSharedCssMarker), std::string::npos);
    EXPECT_EQ(p.text.find(kSharedJsMarker), std::string::npos);
    const size_t css = p.text.find(std::string("<style>\n") + std::string(res::shared_css()) + "</style>");
    const size_t js = p.text.find(std::string("\t<script>\n") + std::string(res::shared_js()) + "\t</script>");
    ASSERT_NE(css, std::string::npos);
    ASSERT_NE(js, std::string::npos);
    EXPECT_LT(css, p.text.find("</head>"));
    if (!p.own_script.empty()) {
      EXPECT_LT(js, p.text.find(p.own_script));
    }
  }
  EXPECT_EQ(&dashboard_page(), &dashboard_page());
  EXPECT_EQ(&settings_page(), &settings_page());
}

TEST(BuiltInPages, LoadNothingFromAnotherHost) {
  // Home networks are often offline: no style, script, font or image may come
  // from outside. The one outside address is the maker's pool site, used for
  // fetches and links; the SVG namespace is a name, never loaded.
  const std::regex absolute(R"(https?://[A-Za-z0-9.-]+)");
  const std::regex loads(R"((<script[^>]*\ssrc=|<link[^>]*stylesheet|<img[^>]*\ssrc=|@import|url\(|@font-face))",
                         std::regex::icase);
  for (const std::string* page : {&dashboard_page(), &settings_page()}) {
    EXPECT_FALSE(std::regex_search(*page, loads));
    std::set<std::string> hosts;
    for (auto it = std::sregex_iterator(page->begin(), page->end(), absolute); it != std::sregex_iterator(); ++it) {
      hosts.insert(it->str());
    }
    for (const auto& h : hosts) {
      EXPECT_TRUE(h == "https://orvel.invalid" || h == "http://www.w3.org") << h;
    }
  }
}

}  // namespace
}  // namespace kovan_gateway::api
