#include "update/unicode.h"

#include <gtest/gtest.h>

namespace kovan_gateway::update {
namespace {

TEST(Unicode, SplitAtWhiteSpaceRuns) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("a b\t\tc\r\nd"), (Words{"a", "b", "c", "d"}));
  EXPECT_EQ(split_white_space("  lead and trail  "), (Words{"lead", "and", "trail"}));
  // No-break space, ideographic space and line separator split too; other
  // non-ASCII characters stay inside their word.
  EXPECT_EQ(split_white_space("x\xc2\xa0y\xe3\x80\x80z\xe2\x80\xa8"
                              "caf\xc3\xa9"),
            (Words{"x", "y", "z", "caf\xc3\xa9"}));
  EXPECT_EQ(split_white_space(" \xc2\xa0 "), Words{});
  EXPECT_EQ(split_white_space(""), Words{});
  EXPECT_EQ(trim_white_space("\xc2\xa0 word \xe2\x80\x80"), "word");
}

}  // namespace
}  // namespace kovan_gateway::update
