// Applying settings edits: every validation message of the field table, the
// special pool settings, and how the file's text changes (or does not).
#include "settings/apply.h"

#include <gtest/gtest.h>

#include "settings/settings_testing.h"

namespace kovan_gateway::settings {
namespace {

using testing::base_config_text;
using testing::load_or_fail;
using testing::patched;

// The outcome as one comparable text: "error: m1 | m2", "unchanged", or the
// new file text.
std::string outcome_text(const ApplyOutcome& outcome) {
  // A falsy outcome holds a list of messages, one for each refused edit, so the list is joined in
  // its own order to let a test pin both wording and order.
  if (!outcome) {
    std::string out = "error: ";
    // The separator goes before each message but the first, so a single message reads "error: m1"
    // with no bar.
    for (size_t i = 0; i < outcome.error().size(); ++i) out += (i ? " | " : "") + outcome.error()[i];
    return out;
  }
  // Success has two forms: a held text is the whole new file, and an empty value means there is
  // nothing to write.
  return outcome.value() ? *outcome.value() : "unchanged";
}

// The same text serves as the configuration in force and as the file being edited, as if the
// gateway had just started from it. Tests that need the two to differ call apply_settings
// directly.
std::string apply_text(const std::string& file, const std::vector<EditPair>& edits) {
  return outcome_text(apply_settings(load_or_fail(file), file, edits));
}

// The document of an accepted outcome.
Json applied_document(const std::string& file, const std::vector<EditPair>& edits) {
  // Meant for edits that must be accepted and must change something; "unchanged" counts as a
  // failure here too.
  auto outcome = apply_settings(load_or_fail(file), file, edits);
  EXPECT_TRUE(outcome && outcome.value()) << outcome_text(outcome);
  // EXPECT_TRUE does not stop the test, so a failed outcome gives a null document. The caller's
  // own comparison then fails without an empty value being dereferenced.
  return outcome && outcome.value() ? Json::parse(*outcome.value()) : Json();
}

// Integers are trimmed and may carry a sign or leading zeros. They must then fit a signed 64-bit
// number before the range is checked: 9223372036854775808 is one too large and is called not
// whole, while -9223372036854775808 fits and gets the range message. Boolean words are
// case-sensitive, and an empty value is accepted as one.
TEST(ApplySettings, ValidatesEachFieldOfTheTable) {
  // Each row is applied alone to this same text, so no row sees the effect of an earlier one.
  const std::string file = base_config_text();
  struct Case {
    const char* id;
    std::string value;
    // A third form, "unchanged", marks edits that are dropped without a message. An accepted row
    // needs a value that differs from the one in force, or it would come out as "unchanged" as
    // well.
    std::string result;  // "" when the edit is accepted
  } cases[] = {
      {"stratum_listen_port", "70000", "Stratum port must be between 1 and 65535"},
      {"stratum_listen_port", "0", "Stratum port must be between 1 and 65535"},
      {"stratum_listen_port", " 3333\t", ""},
      {"stratum_listen_port", "+3333", ""},
      {"stratum_listen_port", "003333", ""},
      {"orvel_pool_port", "+", "Pool port must be a whole number"},
      {"orvel_pool_port", "-", "Pool port must be a whole number"},
      {"orvel_pool_port", "12a", "Pool port must be a whole number"},
      {"orvel_pool_port", "", "Pool port must be a whole number"},
      {"orvel_pool_port", "1 2", "Pool port must be a whole number"},
      {"orvel_pool_port", "1.0", "Pool port must be a whole number"},
      {"orvel_pool_port", "\xd9\xa3", "Pool port must be a whole number"},  // an Arabic-Indic digit
      {"mining_coinbase_unique_id", "-1", "Unique gateway ID must be between 0 and 65535"},
      {"mining_coinbase_unique_id", "-0", ""},
      {"mining_coinbase_unique_id", "65536", "Unique gateway ID must be between 0 and 65535"},
      {"orvel_gateway_fee_bps", "10001", "Gateway fee must be between 0 and 10000"},
      {"stratum_vardiff_min", "9223372036854775808", "Minimum difficulty must be a whole number"},
      {"stratum_vardiff_min", "-9223372036854775808", "Minimum difficulty must be between 1 and 9223372036854775807"},
      {"stratum_vardiff_min", "-9223372036854775809", "Minimum difficulty must be a whole number"},
      {"stratum_vardiff_min", "0", "Minimum difficulty must be between 1 and 9223372036854775807"},
      {"stratum_vardiff_min", "9223372036854775807", ""},
      {"bitcoind_work_update_seconds", "4", "Job update interval must be between 5 and 120"},
      {"bitcoind_work_update_seconds", "121", "Job update interval must be between 5 and 120"},
      {"orvel_protocol_v3", "yes", "Version 3 protocol must be 1 or 0"},
      {"orvel_protocol_v3", "TRUE", "Version 3 protocol must be 1 or 0"},
      {"orvel_protocol_v3", "", ""},
      {"orvel_protocol_v3", " off ", ""},
      {"stratum_fingerprint_miners", "2", "Fingerprint miners must be 1 or 0"},
      {"stratum_require_address_username", "On", "Require an address as the username must be 1 or 0"},
      {"api_lan_view", "on", ""},
      {"api_lan_view", "nein", "View-only dashboard on the home network must be 1 or 0"},
      {"mining_pool_address",
       "\xe2\x80\x83"
       "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2\xe3\x80\x80",
       ""},
      {"mining_pool_address", "", "Required configuration option (mining.pool_address) not found"},
      {"mining_pool_address", "not-an-address", "mining.pool_address is not an address a coinbase output can pay"},
      {"mining_coinbase_tag_secondary", std::string(61, 'x'),
       "mining.coinbase_tag_primary and mining.coinbase_tag_secondary must be at most 60 bytes each and 88 bytes "
       "together"},
      {"bitcoind_rpcurl", "", "Required configuration option (bitcoind.rpcurl) not found"},
      {"bitcoind_rpcpassword", "", "unchanged"},
      {"no_such_field", "x", "unchanged"},
  };
  // The id and value are added to each failure, since the line number of the assertion is shared
  // by the whole table.
  for (const auto& c : cases) {
    const std::string got = apply_text(file, {{c.id, c.value}});
    if (c.result.empty()) {
      // Acceptance is checked by exclusion: the text is neither a refusal nor "unchanged". The
      // stored value itself is left to the tests below.
      EXPECT_FALSE(got.starts_with("error: ") || got == "unchanged") << c.id << " = " << c.value << ": " << got;
    } else if (c.result == "unchanged") {
      // Covers the empty password, which means keep the present one, and an id that the table does
      // not have.
      EXPECT_EQ(got, "unchanged") << c.id << " = " << c.value;
    } else {
      // The comparison is exact, so a second message after the expected one would also fail the
      // row.
      EXPECT_EQ(got, "error: " + c.result) << c.id << " = " << c.value;
    }
  }
}

// The edits are listed in a different order from the field table. The pool port comes third in the
// edits but first in the messages, because its row precedes those of the protocol flag, the
// Stratum port and the job interval. The valid address adds no message.
TEST(ApplySettings, ReportsEveryBadFieldInTableOrder) {
  const std::vector<EditPair> edits = {
      {"bitcoind_work_update_seconds", "x"},
      {"orvel_protocol_v3", "maybe"},
      {"stratum_listen_port", "70000"},
      {"orvel_pool_port", "12a"},
      {"mining_pool_address", "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2"},
  };
  // One refused field does not hide the next: four bad values give four messages in a single
  // answer, and no text is produced.
  EXPECT_EQ(apply_text(base_config_text(), edits),
            "error: Pool port must be a whole number | Version 3 protocol must be 1 or 0 | Stratum port must be "
            "between 1 and 65535 | Job update interval must be a whole number");
}

// A submitted value is compared with the running configuration, not with the number written in the
// file. The two can differ because loading may adjust a value.
TEST(ApplySettings, ValuesEqualToThoseInForceWriteNothing) {
  // The file says 10000; in force is 8192, so 8192 is no change and 10000 is.
  const std::string file = patched(base_config_text(), R"({"stratum": {"vardiff_min": 10000}})");
  // Loading turns the file's 10000 into 8192, and that is the number the edits below are measured
  // against.
  const config::Config running = load_or_fail(file);
  // The blanks around the port check that trimming comes before the comparison; otherwise the
  // padded text would count as a change.
  const std::string port = fmt::format("  {} ", running.orvel.pool_port);
  EXPECT_EQ(apply_text(file, {{"orvel_pool_port", port},
                              {"stratum_vardiff_min", "8192"},
                              {"orvel_protocol_v3", "1"},
                              {"mining_pool_address", std::string(" ") + testing::kAddressA}}),
            "unchanged");
  // Here the edit repeats the file's own number, yet it differs from 8192 and so is written. It is
  // stored as submitted, without the adjustment made at load time.
  EXPECT_EQ(applied_document(file, {{"stratum_vardiff_min", "10000"}})["stratum"]["vardiff_min"], 10000);
}

// The text is parsed even when there are no edits, so a broken file is reported on an empty list
// too.
TEST(ApplySettings, EmptyListsAndUnparsableFiles) {
  EXPECT_EQ(apply_text(base_config_text(), {}), "unchanged");
  // The running configuration comes from a good file, while the texts passed below are separate
  // and need not be loadable.
  const config::Config running = load_or_fail(base_config_text());
  // An array is valid JSON, and with no edit to store its shape is not complained about.
  EXPECT_EQ(outcome_text(apply_settings(running, "[1, 2]", {})), "unchanged");
  // Column 10 is the closing brace, the place where the word "tru" fails to go on as "true".
  EXPECT_EQ(outcome_text(apply_settings(running, "{\"a\": tru}", {})),
            "error: the configuration file is not valid JSON: expected ident at line 1 column 10");
  // The text ends after five characters, hence column 5. The parse error stands alone, although a
  // valid edit was passed with it.
  EXPECT_EQ(outcome_text(apply_settings(running, "{\"a\":", {{"stratum_listen_port", "1"}})),
            "error: the configuration file is not valid JSON: EOF while parsing a value at line 1 column 5");
}

// Later pairs of an id are not even validated: 70000 is out of range but raises no message, and
// 4444 does not replace the first value.
TEST(ApplySettings, OnlyTheFirstPairOfAnIdCounts) {
  const Json doc = applied_document(
      base_config_text(),
      {{"stratum_listen_port", "3333"}, {"stratum_listen_port", "70000"}, {"stratum_listen_port", "4444"}});
  // The typed text "3333" is stored as a JSON number, not as a string.
  EXPECT_EQ(doc["stratum"]["listen_port"], 3333);
}

// Blanks may be part of a password, so it is not trimmed as the other text fields are. The field
// table's getter yields null for it, so there is no value in force to compare with, and a password
// that is not empty counts as a change.
TEST(ApplySettings, APasswordIsStoredAsTypedAndAlwaysCountsAsAChange) {
  EXPECT_EQ(applied_document(base_config_text(), {{"bitcoind_rpcpassword", " p w "}})["bitcoind"]["rpcpassword"],
            " p w ");
  // The same password as in the file still rewrites it.
  EXPECT_NE(apply_text(base_config_text(), {{"bitcoind_rpcpassword", "p"}}), "unchanged");
}

// The global timeout is kept at least 5 above the job interval. An interval of 60 needs 65, which
// is more than the 60 in force, so the same edit writes both settings.
TEST(ApplySettings, ALongerJobIntervalRaisesThePoolTimeout) {
  const std::string file = base_config_text();  // global timeout 60
  const Json raised = applied_document(file, {{"bitcoind_work_update_seconds", "60"}});
  EXPECT_EQ(raised["bitcoind"]["work_update_seconds"], 60);
  EXPECT_EQ(raised["orvel"]["protocol_global_timeout"], 65);
  // The base file has no "orvel" section, so one is created for the timeout, and nothing else may
  // be written into it.
  EXPECT_EQ(raised["orvel"].size(), 1u);

  const std::string roomy = patched(file, R"({"orvel": {"protocol_global_timeout": 90}})");
  // 90 already exceeds 60 + 5 = 65, so the operator's larger timeout is left alone rather than
  // lowered.
  EXPECT_EQ(applied_document(roomy, {{"bitcoind_work_update_seconds", "60"}})["orvel"]["protocol_global_timeout"], 90);

  // The follow-up runs beside a refusal, which still wins.
  EXPECT_EQ(apply_text(file, {{"bitcoind_work_update_seconds", "500"}}),
            "error: Job update interval must be between 5 and 120");
}

// The text to edit is passed apart from the running configuration, because these shapes could not
// be loaded as a configuration themselves.
TEST(ApplySettings, DocumentShapesThatCannotBeEdited) {
  const config::Config running = load_or_fail(base_config_text());
  // The message is given once for each edit that has something to store, so two edits repeat it.
  EXPECT_EQ(outcome_text(apply_settings(running, "[1]", {{"stratum_listen_port", "3333"}, {"api_lan_view", "1"}})),
            "error: the configuration file is not a JSON object | the configuration file is not a JSON object");
  // Nothing to store: no message, whatever the shape.
  EXPECT_EQ(outcome_text(apply_settings(running, "[1]", {{"api_lan_view", "0"}})), "unchanged");
  // The root is an object here, but the section holding the address is a string. It is refused by
  // name instead of being overwritten with a new object.
  EXPECT_EQ(outcome_text(apply_settings(running, R"({"mining": "x"})", {{"mining_pool_address", testing::kAddressB}})),
            "error: the file's \"mining\" is not a JSON object");
}

// The base file ends with "operator_comment", so a new "stratum" section must follow it, and the
// members before it keep their places.
TEST(ApplySettings, AMissingSectionIsAppendedAtTheEnd) {
  const std::string file = base_config_text();
  auto outcome = apply_settings(load_or_fail(file), file, {{"stratum_listen_port", "3333"}});
  // ASSERT stops the test here, since the next check dereferences the new text.
  ASSERT_TRUE(outcome && outcome.value());
  EXPECT_TRUE(
      outcome.value()->ends_with("    \"operator_comment\": [\n        1.5,\n        100.0\n    ],\n"
                                 "    \"stratum\": {\n        \"listen_port\": 3333\n    }\n}\n"))
      << *outcome.value();
}

// The whole text is compared, so a moved key, a lost unknown key such as "note", or a number
// rewritten from 100.0 to 100 would show up.
TEST(ApplySettings, APayoutChangeRewritesOnlyThatValue) {
  const std::string expected =
      "{\n"
      "    \"bitcoind\": {\n"
      "        \"rpcurl\": \"http://127.0.0.1:8332\",\n"
      "        \"rpcuser\": \"u\",\n"
      "        \"rpcpassword\": \"p\"\n"
      "    },\n"
      "    \"mining\": {\n"
      "        \"pool_address\": \"1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2\",\n"
      "        \"note\": \"mine\"\n"
      "    },\n"
      "    \"operator_comment\": [\n"
      "        1.5,\n"
      "        100.0\n"
      "    ]\n"
      "}\n";
  EXPECT_EQ(apply_text(base_config_text(), {{"mining_pool_address", testing::kAddressB}}), expected);
}

// A value can pass its own field check and still clash with another setting. The edited text is
// therefore run through the loader before it is accepted, and the loader's message is returned as
// the refusal.
TEST(ApplySettings, LoadConfigHasTheLastWord) {
  // A fee needs full usernames, which the file turns off.
  const std::string file = patched(base_config_text(), R"({"orvel": {"pool_pass_full_users": false}})");
  // 100 lies within the field's range of 0 to 10000, so this refusal can come only from the
  // combination of settings.
  EXPECT_EQ(apply_text(file, {{"orvel_gateway_fee_bps", "100"}}),
            "error: orvel.gateway_fee_bps requires orvel.pool_pass_full_users, since a fee share is credited to the "
            "fee address in place of the miner's own username");
}

// The special settings apply only without a built-in reward mode.
std::string own_pool_file(const char* orvel) {
  // The doubled braces are fmt's escape for literal ones, and the middle pair takes the argument.
  // For {"x": 1} the patch is {"orvel": {"x": 1}}; braces inside the argument are not read as
  // format fields.
  return patched(base_config_text(), fmt::format(R"({{"orvel": {}}})", orvel));
}

// Even values that would be refused elsewhere give no message here, because the special ids are
// skipped before their values are checked.
TEST(ApplySpecialSettings, IgnoredUnderABuiltInRewardMode) {
  const std::string file = base_config_text();  // tovik_mode "pplns" by default
  EXPECT_EQ(apply_text(file, {{"reward_sharing", "bogus"}, {"username_behaviour", "bogus"}, {"orvel_pool_host", "x"}}),
            "unchanged");
}

// Switching to "never" empties the host but saves it under "pool_host(old)", so that sharing can
// be turned on again without typing it anew. The unknown key "x" must survive both steps.
TEST(ApplySpecialSettings, RewardSharingNeverThenPreferRoundTrips) {
  const std::string pooled =
      own_pool_file(R"({"tovik_mode": "", "pool_host": "pool.example", "x": 1, "pooled_mining_only": true})");
  auto never = apply_settings(load_or_fail(pooled), pooled, {{"reward_sharing", "never"}});
  ASSERT_TRUE(never && never.value()) << outcome_text(never);
  const Json after_never = Json::parse(*never.value());
  // The host and the flag are replaced where they stand, and the remembered host is appended. The
  // raw string needs the "j" delimiter because the key contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(after_never["orvel"].dump(),
            R"j({"tovik_mode":"","pool_host":"","x":1,"pooled_mining_only":false,"pool_host(old)":"pool.example"})j");

  // After the restart the remembered host is put back in force.
  const std::string solo = *never.value();
  // Loading the written text again takes the place of the restart, so the empty host is now the
  // one in force.
  auto prefer = apply_settings(load_or_fail(solo), solo, {{"reward_sharing", "prefer"}});
  ASSERT_TRUE(prefer && prefer.value()) << outcome_text(prefer);
  // The remembered host was the last member, so taking it out moves nothing. The flag is already
  // false, which is what "prefer" needs.
  EXPECT_EQ(Json::parse(*prefer.value())["orvel"].dump(),
            R"({"tovik_mode":"","pool_host":"pool.example","x":1,"pooled_mining_only":false})");

  // Starts again from the same solo text. "require" restores the host as "prefer" does, and also
  // turns the flag on.
  const Json required = applied_document(solo, {{"reward_sharing", "require"}});
  EXPECT_EQ(required["orvel"]["pooled_mining_only"], true);
  EXPECT_EQ(required["orvel"]["pool_host"], "pool.example");
}

// Removing a member moves the last one into the gap. The remembered host stands third of five, so
// "last" jumps to third place, ahead of "pooled_mining_only".
TEST(ApplySpecialSettings, TheRememberedHostsPlaceGoesToTheSectionsLastKey) {
  const std::string file = own_pool_file(
      R"j({"tovik_mode": "", "pool_host": "", "pool_host(old)": "pool.example", "pooled_mining_only": false,
          "last": 1})j");
  EXPECT_EQ(applied_document(file, {{"reward_sharing", "prefer"}})["orvel"].dump(),
            R"({"tovik_mode":"","pool_host":"pool.example","last":1,"pooled_mining_only":false})");
}

TEST(ApplySpecialSettings, SharingWithoutARememberedHostMeansTheDefaultPool) {
  // The default pool needs a built-in reward mode, which this gateway has
  // not got: load_config refuses the text, and nothing is saved.
  const std::string file = own_pool_file(R"({"pool_host": "", "tovik_mode": "", "pooled_mining_only": false})");
  // The file loads as it stands, with host and mode both empty. It is the edited text, now with a
  // host, that is refused.
  EXPECT_EQ(apply_text(file, {{"reward_sharing", "prefer"}}), "error: orvel.tovik_mode must be pplns or solo");
}

// With sharing off, an edited host must not go into "pool_host", since a host there would turn
// sharing on. It is kept, trimmed, under "pool_host(old)" until sharing is chosen.
TEST(ApplySpecialSettings, AnEditedHostIsRememberedWhileNothingIsShared) {
  const std::string solo = own_pool_file(R"({"pool_host": "", "tovik_mode": "", "pooled_mining_only": false})");
  EXPECT_EQ(applied_document(solo, {{"orvel_pool_host", " other.example "}})["orvel"]["pool_host(old)"],
            "other.example");
  // The default host with nothing remembered is no edit at all.
  EXPECT_EQ(apply_text(solo, {{"orvel_pool_host", config::kBuiltinPoolHost}}), "unchanged");

  // With a host in force the edit goes straight to "pool_host", and repeating the present host
  // changes nothing.
  const std::string pooled = own_pool_file(R"({"pool_host": "pool.example", "tovik_mode": ""})");
  EXPECT_EQ(applied_document(pooled, {{"orvel_pool_host", "new.example"}})["orvel"]["pool_host"], "new.example");
  EXPECT_EQ(apply_text(pooled, {{"orvel_pool_host", "pool.example"}}), "unchanged");
}

// The three choices map to two flags. "workers" turns off only the full-users flag, while
// "private" turns off both. "full_users" is already in force, so no flag is written, and the
// capital in "Private" is enough for a refusal.
TEST(ApplySpecialSettings, UsernameBehaviourAndItsMessages) {
  const std::string file = own_pool_file(R"({"pool_host": "pool.example", "tovik_mode": ""})");
  struct Case {
    const char* value;
    std::string orvel;  // the orvel section after, or the error
  } cases[] = {
      {"full_users", "unchanged"},
      {"workers", R"({"pool_host":"pool.example","tovik_mode":"","pool_pass_full_users":false})"},
      {"private",
       R"({"pool_host":"pool.example","tovik_mode":"","pool_pass_full_users":false,"pool_pass_workers":false})"},
      {"Private", "error: Miner usernames must be full_users, workers or private"},
  };
  for (const auto& c : cases) {
    auto outcome = apply_settings(load_or_fail(file), file, {{"username_behaviour", c.value}});
    // Accepted rows are compared by their section alone, while refusals and "unchanged" come
    // through as plain text, so one expected string serves all rows.
    const std::string got =
        outcome && outcome.value() ? Json::parse(*outcome.value())["orvel"].dump() : outcome_text(outcome);
    EXPECT_EQ(got, c.orvel) << c.value;
  }
  // Bad special settings are collected together with those of the table, so the operator sees all
  // three messages at once.
  EXPECT_EQ(apply_text(file, {{"reward_sharing", "sometimes"}, {"username_behaviour", "x"}, {"api_lan_view", "x"}}),
            "error: Reward sharing must be require, prefer or never | Miner usernames must be full_users, workers or "
            "private | View-only dashboard on the home network must be 1 or 0");
}

// The bytes trimmed include U+0085 and U+00A0 in front, and U+2028 and U+3000 behind; the blank
// between the letters stays. The literals are split because a hex escape runs on through following
// hex digits, so "\xa0a" would be read as one escape.
TEST(TrimUnicode, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode(" \t\n\v\f\r\xc2\x85\xc2\xa0"
                         "a b\xe2\x80\xa8\xe3\x80\x80"),
            "a b");
  EXPECT_EQ(trim_unicode("\xe2\x80\x8b"
                         "a"),
            "\xe2\x80\x8b"
            "a");  // a zero-width space is not white space
  // C0 A0 is an overlong form of the blank and not valid UTF-8, so it must not be taken for white
  // space. At the other end the real blank goes, and the trimming stops at the stray FF.
  EXPECT_EQ(trim_unicode("\xc0\xa0"
                         "a\xff "),
            "\xc0\xa0"
            "a\xff");  // broken sequences stay
  // Text made up of blanks alone trims to an empty string, with the two ends meeting cleanly.
  EXPECT_EQ(trim_unicode("   "), "");
}

}  // namespace
}  // namespace kovan_gateway::settings
