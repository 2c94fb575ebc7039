// The pure parts of the release check: Base64, the build's commit id, the
// field predicates and the URL rule shared by packages and redirects.
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace kovan_gateway::update {
namespace {

// A case without bytes must be refused. The empty text is not such a case: it decodes to an empty
// result.
TEST(Base64, OnlyCanonicalStandardTextDecodes) {
  // "+/+/" covers the two highest values, 62 and 63. In "TW=u" the last character is not a pad, so
  // the "=" is looked up as an ordinary character and refused.
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"TWFu", std::string("Man")},
      {"TWE=", std::string("Ma")},
      {"TQ==", std::string("M")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"TWE", std::nullopt},       // no padding
      {"TQ=", std::nullopt},       // short padding
      {"TR==", std::nullopt},      // bits left over
      {"TWF=", std::nullopt},      // bits left over
      {"T===", std::nullopt},      // three pads
      {"TQ==TWFu", std::nullopt},  // padding inside
      {"TW=u", std::nullopt},
      {"-_-_", std::nullopt},  // URL-safe alphabet
      {"TW Fu", std::nullopt},
      {"TWFu\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = base64_decode(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(got) << c.text;
      // There is no decoded value to compare for a refused text.
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes) << c.text;
  }
}

TEST(ReleaseKey, NamesAMissingOrMalformedKey) {
  EXPECT_EQ(release_key("").error(), "this build has no release-signing key; update by hand");
  // Three characters are not a whole group of four, so this fails to decode, while "TWFu" below
  // decodes to 3 bytes and has the wrong length.
  EXPECT_EQ(release_key("abc").error(), "this build has no release-signing key; update by hand");
  EXPECT_EQ(release_key("TWFu").error(), "this build's release-signing key is malformed");
  auto key = release_key("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=");
  ASSERT_TRUE(key);
  // Checking the first and the last byte shows that the key was copied whole and in order.
  EXPECT_EQ((*key)[0], 1);
  EXPECT_EQ((*key)[31], 32);
}

TEST(BuildCommitId, TakesTheParenthesisedIdInLowerCase) {
  EXPECT_EQ(build_commit_id("0.1.29 (960e303aa514)"), "960e303aa514");
  EXPECT_EQ(build_commit_id("0.1.29 (960E303AA514-dirty))"), "960e303aa514");
  // The suffix is removed as often as it occurs, not just once.
  EXPECT_EQ(build_commit_id("0.1.29 (abc-dirty-dirty)"), "abc");
  EXPECT_EQ(build_commit_id("0.1.29"), "");
  EXPECT_EQ(build_commit_id("0.1.29 ()"), "");
  // Depends on the version text of the build that runs the tests: it has to carry a 12-character
  // commit id in parentheses.
  EXPECT_EQ(build_commit_id().size(), 12u);
}

TEST(ManifestFields, Predicates) {
  EXPECT_TRUE(manifest_label_ok("x"));
  EXPECT_TRUE(manifest_label_ok(std::string(64, 'x')));
  EXPECT_FALSE(manifest_label_ok(""));
  EXPECT_FALSE(manifest_label_ok(std::string(65, 'x')));
  // Bytes, not characters: 32 two-byte characters fill 64 bytes.
  std::string two_byte;
  // 33 characters of two bytes make 66 bytes, which is over the limit although the character count
  // is well below 64.
  for (int i = 0; i < 33; ++i) two_byte += "\xc3\xa9";
  EXPECT_FALSE(manifest_label_ok(two_byte));

  EXPECT_TRUE(manifest_commit_ok("0123456789aB"));
  EXPECT_FALSE(manifest_commit_ok("0123456789a"));
  EXPECT_FALSE(manifest_commit_ok("0123456789abc"));
  EXPECT_FALSE(manifest_commit_ok("0123456789ag"));

  EXPECT_TRUE(package_path_chars_ok("pkg/Kovan_1.4-0.tar.gz"));
  // Some of these are legal in a URL, such as "~" and ":"; the rule is a short list of allowed
  // characters, not URL syntax.
  for (const char* bad : {"a b", "a?b", "a%2e", "a#b", "a\\b", "a:b", "a~b", "\xc3\xa9"}) {
    EXPECT_FALSE(package_path_chars_ok(bad)) << bad;
  }
  EXPECT_TRUE(has_dot_dot("a/../b"));
  // Two dots inside a name are no step upwards, but they are refused all the same, because the
  // test looks for the pair anywhere.
  EXPECT_TRUE(has_dot_dot("a..b"));
  EXPECT_FALSE(has_dot_dot("a/./b"));

  nlohmann::json doc = {{"s", "text"}, {"n", 5}};
  EXPECT_EQ(manifest_string(doc, "s"), "text");
  EXPECT_EQ(manifest_string(doc, "n"), std::nullopt);
  EXPECT_EQ(manifest_string(doc, "missing"), std::nullopt);
  // A document that is not an object gives no value and does not throw.
  EXPECT_EQ(manifest_string(nlohmann::json::array(), "s"), std::nullopt);
}

TEST(UrlBelowBase, IsAStrictPrefixWithAPlainPath) {
  const std::string base = "https://dl.example.test/gw/";
  EXPECT_TRUE(url_below_base(base, base + "a"));
  EXPECT_TRUE(url_below_base(base, base + "pkg/a.tar.gz"));
  // At least one character has to follow the base.
  EXPECT_FALSE(url_below_base(base, base));
  // Refused only because the base ends in a slash; without it, "gwx" would begin with the base.
  EXPECT_FALSE(url_below_base(base, "https://dl.example.test/gwx/a"));
  EXPECT_FALSE(url_below_base(base, "https://dl.example.test/a"));
  EXPECT_FALSE(url_below_base(base, "http://dl.example.test/gw/a"));
  EXPECT_FALSE(url_below_base(base, base + "../a"));
  EXPECT_FALSE(url_below_base(base, base + "a?b"));
  EXPECT_FALSE(url_below_base("", "https://x/"));
}

// The well-known SHA-256 results for the empty text and "abc". They also check the digit order of
// lower_hex, on which the expected checksums in the fetch tests rely.
TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(lower_hex(sha256_digest("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(lower_hex(sha256_digest("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kovan_gateway::update
