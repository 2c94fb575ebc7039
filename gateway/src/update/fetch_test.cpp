// The release fetch against a scripted release area: the order of the
// checks and their report texts, the "current" answer, and the package file,
// which appears under its final name only whole and checked.
#include "update/fetch.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "update/manifest.h"

namespace kovan_gateway::update {
namespace {

namespace fs = std::filesystem;

// Ends in a slash, so the paths appended to it join without another one, and a prefix comparison
// against it stops at a whole directory name.
constexpr const char* kBase = "https://dl.example.test/gw/";
// The clock of the fixture stands here. Expiry cases are stated relative to it: kNow itself is
// refused, kNow + 1 passes.
constexpr uint64_t kNow = 1'700'000'000;

// The length macro counts the terminating NUL that sodium writes, so the buffer has room for it
// until it is cut off. With padding, a 32-byte key gives 44 characters and a 64-byte signature
// gives 88.
std::string base64(const unsigned char* data, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A key pair made from one repeated seed byte, so the same byte gives the same keys on each run. A
// different byte stands for a foreign key, as Signer(9) does in the signature test.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  explicit Signer(unsigned char seed_byte) {
    // sodium_init returns 1 when the library is already initialised, which happens from the second
    // Signer on, so only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    unsigned char seed[crypto_sign_SEEDBYTES];
    std::fill(std::begin(seed), std::end(seed), seed_byte);
    crypto_sign_seed_keypair(pk, sk, seed);
  }
  std::string public_base64() const { return base64(pk, sizeof pk); }
  std::string sign(const std::string& data) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    // The line end imitates a signature kept in a text file; the check trims white space around
    // the text before decoding it.
    return base64(sig, sizeof sig) + "\n";
  }
};

// Serves URLs from a table; a body is handed over in 1000-byte pieces so
// that the package is hashed and written as it arrives.
struct ScriptedArea : Downloader {
  std::map<std::string, std::string> bodies;
  std::map<std::string, std::string> failures;  // the report message
  std::map<std::string, size_t> fail_after;     // bytes handed over, then the failure
  std::vector<std::string> asked;

  // Records the address before anything can fail, so `asked` also shows requests that got no body.
  // An outright failure comes first, then a missing body, then the size cap; only after these does
  // the sink get bytes. The returned text is the error, and nullopt means success.
  std::optional<std::string> get(const std::string& url, uint64_t cap, const BodySink& sink) override {
    asked.push_back(url);
    if (auto f = failures.find(url); f != failures.end() && !fail_after.count(url)) return f->second;
    auto b = bodies.find(url);
    if (b == bodies.end()) return "download failed (" + url + "): HTTP 404";
    const std::string& body = b->second;
    if (body.size() > cap) return "download too large (" + url + ")";
    // With fail_after set to 2000, a 4503-byte body goes out as two pieces of 1000 and then ends
    // in the failure text. The value must not exceed the body's length, because substr throws when
    // it starts past the end.
    size_t limit = fail_after.count(url) ? fail_after[url] : body.size();
    for (size_t at = 0; at < limit; at += 1000) {
      // A message from the sink ends the transfer at once and becomes the result of the download.
      if (auto stop = sink(std::string_view(body).substr(at, std::min<size_t>(1000, limit - at)))) return stop;
    }
    // A URL listed in fail_after needs an entry in failures too; at() throws without one.
    if (limit < body.size()) return failures.at(url);
    return std::nullopt;
  }
};

// Uses the digest functions of the code under test; manifest_test.cpp checks those against known
// answers.
std::string sha_hex(const std::string& data) { return lower_hex(sha256_digest(data)); }

// Gives each test its own directory, signing key, release area and valid manifest. A test edits
// manifest_, calls publish() to sign and serve it, then calls run() and compares the report, the
// requests made and the files left behind.
class Fetch : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kovan-fetch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    area_.base_url = kBase;
    area_.public_key_base64 = signer_.public_base64();
    // 4503 bytes, which the scripted area hands over as four pieces of 1000 and a last one of 503.
    package_ = std::string(4500, 'p') + "end";
    // A manifest that passes each check. Its small numbers are signed integers in memory, but the
    // checker sees the dumped text parsed again, where a non-negative integer counts as unsigned.
    // The mixed-case commit shows that the report repeats it as written.
    manifest_ = {{"schema", 1},
                 {"serial", 12},
                 {"expires", kNow + 60},
                 {"label", "Kovan 1.4.0"},
                 {"gateway_commit", "AbCdEf012345"},
                 {"linux", {{"url", std::string(kBase) + "pkg/kovan-1.4.0.tar.gz"}, {"sha256", sha_hex(package_)}}},
                 {"windows", {{"url", std::string(kBase) + "pkg/kovan-1.4.0.zip"}, {"sha256", sha_hex("w")}}}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Publishes the manifest as it stands, signed, with the package.
  void publish(const std::string& manifest_text) {
    published_ = manifest_text;
    area_scripted_.bodies[std::string(kBase) + kManifestPath] = manifest_text;
    area_scripted_.bodies[std::string(kBase) + kSignaturePath] = signer_.sign(manifest_text);
    area_scripted_.bodies[std::string(kBase) + "pkg/kovan-1.4.0.tar.gz"] = package_;
  }
  // Signs manifest_ as it is at this moment. A later edit is not served until publish() runs
  // again, and that call also puts the right package body back.
  void publish() { publish(manifest_.dump()); }

  // An empty `into` means the directory of the test. The other inputs come from the fixture, so a
  // test changes build_ or area_ before it calls this.
  FetchOutcome run(std::string_view platform = "linux", uint64_t min_serial = 0, std::string into = "") {
    if (into.empty()) into = dir_.string();
    into_ = into;
    return fetch_update(area_, FetchRequest{platform, into_, min_serial}, area_scripted_, clock_, build_);
  }

  // Lists each entry, so a partial file left under another name would show up. Sorted because the
  // order of directory_iterator is unspecified.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  // ordered_json keeps "ok" ahead of "error"; the plain json type would sort the keys and put
  // "error" first, and the reports are compared as exact text.
  static std::string fail(const std::string& message) {
    return nlohmann::ordered_json{{"ok", false}, {"error", message}}.dump();
  }

  fs::path dir_;
  std::string into_;
  Signer signer_{7};
  ReleaseArea area_;
  ScriptedArea area_scripted_;
  kovan::ManualClock clock_{kNow};
  // Differs from the commit in the default manifest, so a plain run() goes on to download the
  // package.
  std::string build_ = "960e303aa514";
  std::string package_;
  std::string published_;
  nlohmann::json manifest_;
};

TEST_F(Fetch, SavesTheCheckedPackageAndReportsIt) {
  publish();
  FetchOutcome out = run();
  const std::string file = (dir_ / "kovan-1.4.0.tar.gz").string();
  // Compared as a whole, so the order of the report's members is fixed along with their values.
  EXPECT_EQ(out.report, R"({"ok":true,"serial":12,"label":"Kovan 1.4.0","gateway_commit":"AbCdEf012345",)"
                        R"("current":false,"file":")" +
                            file + R"("})");
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(read(file), package_);
  // The package is the only entry, so no working file remains after a success.
  EXPECT_EQ(names(), std::vector<std::string>{"kovan-1.4.0.tar.gz"});
  EXPECT_EQ(area_scripted_.asked,
            (std::vector<std::string>{std::string(kBase) + kManifestPath, std::string(kBase) + kSignaturePath,
                                      std::string(kBase) + "pkg/kovan-1.4.0.tar.gz"}));
}

TEST_F(Fetch, TheRunningReleaseDownloadsNothing) {
  manifest_["gateway_commit"] = "960e303aa514";
  publish();
  FetchOutcome out = run();
  EXPECT_EQ(out.report, R"({"ok":true,"serial":12,"label":"Kovan 1.4.0","gateway_commit":"960e303aa514",)"
                        R"("current":true})");
  EXPECT_EQ(out.exit_code, 0);
  // Manifest and signature only: the commit has to be read from a signed manifest before the
  // answer can be "current".
  EXPECT_EQ(area_scripted_.asked.size(), 2u);
  EXPECT_TRUE(names().empty());

  // A shorter build id matches on its own length; an empty one never.
  build_ = "960e30";
  EXPECT_NE(run().report.find(R"("current":true)"), std::string::npos);
  build_ = "";
  EXPECT_NE(run().report.find(R"("current":false)"), std::string::npos);
  // The comparison is case-sensitive: the build id is lower case.
  build_ = "960e303aa514";
  manifest_["gateway_commit"] = "960E303AA514";
  publish();
  EXPECT_NE(run().report.find(R"("current":false)"), std::string::npos);
}

// Each case changes one thing in a manifest that is otherwise good and signs the result, so the
// signature holds and the field check itself has to refuse it.
TEST_F(Fetch, ChecksInOrderWithTheirReportTexts) {
  using Edit = std::function<void(Fetch&)>;
  // The edits capture by value because they run long after these helpers return. `key` is copied
  // as a pointer, which stays valid since the callers pass string literals.
  auto set = [](const char* key, nlohmann::json value) { return [=](Fetch& f) { f.manifest_[key] = value; }; };
  auto drop = [](const char* key) { return [=](Fetch& f) { f.manifest_.erase(key); }; };
  auto url = [](std::string value) { return [=](Fetch& f) { f.manifest_["linux"]["url"] = value; }; };
  const std::string base = kBase;
  // Some cases fail at a later check than their name suggests. A platform entry that is the text
  // "x" exists, so the package is not reported missing; its URL reads as empty and fails the URL
  // rule. Schema 1.0 is dumped with its fraction and parsed as a floating-point number, so it is
  // refused although its value equals 1.
  struct Case {
    const char* name;
    Edit edit;
    std::string error;
  } cases[] = {
      {"schema 2", set("schema", 2), "this manifest needs a newer updater; update by hand once"},
      {"schema text", set("schema", "1"), "this manifest needs a newer updater; update by hand once"},
      {"schema fraction", set("schema", 1.0), "this manifest needs a newer updater; update by hand once"},
      {"no schema", drop("schema"), "this manifest needs a newer updater; update by hand once"},
      {"negative serial", set("serial", -1), "manifest has no serial"},
      {"serial text", set("serial", "12"), "manifest has no serial"},
      {"older serial", set("serial", 6), "refusing an older release (serial 6, already applied 7)"},
      {"no expiry", drop("expires"), "manifest has no expiry"},
      {"expires now", set("expires", kNow), "the signed manifest has expired; the pool has to re-sign it"},
      {"empty label", set("label", ""), "manifest has no label"},
      {"label of 65 bytes", set("label", std::string(65, 'x')), "manifest has no label"},
      {"label number", set("label", 5), "manifest has no label"},
      {"commit of 11", set("gateway_commit", "abcdef01234"), "manifest has no gateway commit"},
      {"commit of 13", set("gateway_commit", "abcdef0123456"), "manifest has no gateway commit"},
      {"commit with g", set("gateway_commit", "abcdef01234g"), "manifest has no gateway commit"},
      {"no platform", drop("linux"), "this release has no linux package"},
      {"platform text", set("linux", "x"), "the package URL is not on the pool's download area"},
      {"url is the base", url(base), "the package URL is not on the pool's download area"},
      {"other host", url("https://dl.example.test.evil/gw/pkg/a.tgz"),
       "the package URL is not on the pool's download area"},
      {"dot dot", url(base + "pkg/../../a.tgz"), "the package URL is not on the pool's download area"},
      {"query", url(base + "pkg/a.tgz?x=1"), "the package URL is not on the pool's download area"},
      {"percent", url(base + "pkg/%2e%2e/a.tgz"), "the package URL is not on the pool's download area"},
      {"http", url("http://dl.example.test/gw/pkg/a.tgz"), "the package URL is not on the pool's download area"},
      {"short sha", [](Fetch& f) { f.manifest_["linux"]["sha256"] = std::string(63, 'a'); },
       "the package checksum is malformed"},
      {"sha with z", [](Fetch& f) { f.manifest_["linux"]["sha256"] = std::string(63, 'a') + "z"; },
       "the package checksum is malformed"},
  };
  const nlohmann::json good = manifest_;
  for (const auto& c : cases) {
    // Starts again from the good manifest, since otherwise the edits would add up and an earlier
    // fault would hide the one being tested.
    manifest_ = good;
    // The request count below is per case, so the list must not carry over.
    area_scripted_.asked.clear();
    c.edit(*this);
    publish();
    // The lowest serial is 7, so the default serial 12 passes and only the case with serial 6 is
    // refused as older.
    FetchOutcome out = run("linux", 7);
    EXPECT_EQ(out.report, fail(c.error)) << c.name;
    EXPECT_EQ(out.exit_code, 1) << c.name;
    EXPECT_EQ(area_scripted_.asked.size(), 2u) << c.name << ": the package must not be asked for";
    EXPECT_TRUE(names().empty()) << c.name;
  }
}

// The accepted side of the limits: a serial equal to the lowest allowed, an expiry one second
// ahead and a label of exactly 64 bytes.
TEST_F(Fetch, BoundaryValuesPass) {
  manifest_["serial"] = 7;
  manifest_["expires"] = kNow + 1;
  manifest_["label"] = std::string(64, 'L');
  std::string upper = sha_hex(package_);
  // An upper-case checksum is accepted because the check lowers it before it is compared with the
  // computed digest.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  manifest_["linux"]["sha256"] = upper;
  publish();
  FetchOutcome out = run("linux", 7);
  EXPECT_EQ(out.exit_code, 0) << out.report;
  EXPECT_EQ(read(dir_ / "kovan-1.4.0.tar.gz"), package_);
}

TEST_F(Fetch, SignatureIsCheckedOverTheExactBytesBeforeAnyParsing) {
  // Dumped once, so the served text and the signed text are the same bytes wherever a case does
  // not change them on purpose.
  const std::string manifest = manifest_.dump();
  publish(manifest);
  // A trailing blank leaves the JSON meaning unchanged, yet the signature fails because it covers
  // bytes. The unsigned "{not json" gets the signature message and the signed one gets the JSON
  // message, which shows that parsing comes second. Cutting the 88-character signature text to 86
  // drops its "==" padding, so it no longer decodes.
  struct Case {
    const char* name;
    std::string manifest;   // served in place of the signed text
    std::string signature;  // served signature text
    std::string error;
  } cases[] = {
      {"one blank more", manifest + " ", signer_.sign(manifest),
       "the update signature does not match Tovik Pool's release key; nothing was installed"},
      {"not even JSON", "{not json", signer_.sign(manifest),
       "the update signature does not match Tovik Pool's release key; nothing was installed"},
      {"another key", manifest, Signer(9).sign(manifest),
       "the update signature does not match Tovik Pool's release key; nothing was installed"},
      {"63 bytes", manifest, base64(reinterpret_cast<const unsigned char*>(std::string(63, 's').data()), 63),
       "the update signature is malformed"},
      {"not base64", manifest, "!!!!", "the update signature is malformed"},
      {"no padding", manifest, signer_.sign(manifest).substr(0, 86), "the update signature is malformed"},
      {"invalid utf-8", manifest, "\xff" + signer_.sign(manifest), "the update signature is malformed"},
      {"signed garbage", "{not json", signer_.sign("{not json"), "the signed manifest is not valid JSON"},
  };
  for (const auto& c : cases) {
    // Written straight into the table, because publish() would sign the altered text and make the
    // pair match again.
    area_scripted_.bodies[std::string(kBase) + kManifestPath] = c.manifest;
    area_scripted_.bodies[std::string(kBase) + kSignaturePath] = c.signature;
    EXPECT_EQ(run().report, fail(c.error)) << c.name;
  }
  // White space around the signature text is no fault.
  area_scripted_.bodies[std::string(kBase) + kManifestPath] = manifest;
  area_scripted_.bodies[std::string(kBase) + kSignaturePath] = " \r\n" + signer_.sign(manifest) + "\r\n\t";
  EXPECT_EQ(run().exit_code, 0);
}

TEST_F(Fetch, PlatformAndKeyAreCheckedBeforeAnyDownload) {
  publish();
  // The platform name is compared with its case, so "Linux" is refused as well.
  EXPECT_EQ(run("Linux").report, fail("platform must be linux or windows"));
  EXPECT_EQ(run("").report, fail("platform must be linux or windows"));
  // The message does not quote the platform it was given, so a line break or a byte that is not
  // UTF-8 stays out of the JSON report.
  EXPECT_EQ(run("linux\n\xff").report, R"({"ok":false,"error":"platform must be linux or windows"})");
  area_.public_key_base64 = "";
  EXPECT_EQ(run().report, fail("this build has no release-signing key; update by hand"));
  // Text that does not decode is treated like a missing key, not like a malformed one.
  area_.public_key_base64 = "not base64!";
  EXPECT_EQ(run().report, fail("this build has no release-signing key; update by hand"));
  // Valid Base64, but it decodes to 3 bytes where a key needs 32, which is the malformed case.
  area_.public_key_base64 = "AAAA";
  EXPECT_EQ(run().report, fail("this build's release-signing key is malformed"));
  // Covers all the runs above: not even the manifest was requested.
  EXPECT_TRUE(area_scripted_.asked.empty());
}

TEST_F(Fetch, DownloadFailuresAreReportedAsTheDownloaderWordsThem) {
  publish();
  const std::string manifest_url = std::string(kBase) + kManifestPath;
  area_scripted_.failures[manifest_url] = "download failed (" + manifest_url + "): Couldn't connect to server";
  EXPECT_EQ(run().report, fail("download failed (" + manifest_url + "): Couldn't connect to server"));
  EXPECT_EQ(area_scripted_.asked.size(), 1u) << "no signature without a manifest";
  area_scripted_.failures.clear();
  // The manifest is served again but its signature is gone, so the second request fails with the
  // text of the scripted area.
  area_scripted_.bodies.erase(std::string(kBase) + kSignaturePath);
  EXPECT_EQ(run().report, fail("download failed (" + std::string(kBase) + kSignaturePath + "): HTTP 404"));
}

TEST_F(Fetch, AFailedOrWrongPackageLeavesNothingBehind) {
  const std::string pkg_url = std::string(kBase) + "pkg/kovan-1.4.0.tar.gz";
  // The release that was there before stays as it was.
  std::ofstream(dir_ / "kovan-1.4.0.tar.gz") << "older release";

  publish();
  // The transfer breaks after 2000 of 4503 bytes, when part of the package has already reached the
  // sink.
  area_scripted_.fail_after[pkg_url] = 2000;
  area_scripted_.failures[pkg_url] = "download failed (" + pkg_url + "): Transferred a partial file";
  EXPECT_EQ(run().report, fail("download failed (" + pkg_url + "): Transferred a partial file"));
  // A single name means the partial download was removed, and the next check shows that the old
  // file was not touched.
  EXPECT_EQ(names(), std::vector<std::string>{"kovan-1.4.0.tar.gz"});
  EXPECT_EQ(read(dir_ / "kovan-1.4.0.tar.gz"), "older release");

  area_scripted_.fail_after.clear();
  area_scripted_.failures.clear();
  // One byte more than the signed checksum covers. It is set after publish(), so the manifest
  // still carries the digest of package_.
  area_scripted_.bodies[pkg_url] = package_ + "x";
  FetchOutcome out = run();
  // The report quotes the digest of what arrived, not the expected one.
  EXPECT_EQ(out.report, fail("the downloaded package failed its checksum (got " + sha_hex(package_ + "x") +
                             "); nothing was installed"));
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(names(), std::vector<std::string>{"kovan-1.4.0.tar.gz"});
  EXPECT_EQ(read(dir_ / "kovan-1.4.0.tar.gz"), "older release");

  // A whole, checked package replaces it.
  area_scripted_.bodies[pkg_url] = package_;
  EXPECT_EQ(run().exit_code, 0);
  EXPECT_EQ(read(dir_ / "kovan-1.4.0.tar.gz"), package_);
}

// The link points to a file with known content. Opening the final name for writing would follow
// the link and overwrite that file, while moving a finished file onto the name replaces the link
// itself.
TEST_F(Fetch, ASymbolicLinkAtTheFinalNameIsReplacedNotFollowed) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, dir_ / "kovan-1.4.0.tar.gz");
  publish();
  EXPECT_EQ(run().exit_code, 0);
  EXPECT_FALSE(fs::is_symlink(dir_ / "kovan-1.4.0.tar.gz"));
  EXPECT_EQ(read(dir_ / "kovan-1.4.0.tar.gz"), package_);
  EXPECT_EQ(read(victim), "keep me");
}

TEST_F(Fetch, SaveFailuresNameTheSystemError) {
  publish();
  // A directory that does not exist: refused before the package is asked for.
  EXPECT_EQ(run("linux", 0, (dir_ / "missing").string()).report,
            fail("could not save the package: No such file or directory"));
  // Manifest and signature were fetched, but the target directory was found unusable before a
  // package request went out.
  EXPECT_EQ(area_scripted_.asked.size(), 2u);

  // A URL ending in "/" names no file.
  manifest_["linux"]["url"] = std::string(kBase) + "pkg/";
  publish();
  // "pkg/" passes the URL rule, since it is a non-empty path of allowed characters. The refusal
  // comes from the saving step, because nothing follows the last slash.
  EXPECT_EQ(run().report, fail("could not save the package: Is a directory"));

  // A directory in the way of the final name.
  manifest_["linux"]["url"] = std::string(kBase) + "pkg/kovan-1.4.0.tar.gz";
  publish();
  fs::create_directory(dir_ / "kovan-1.4.0.tar.gz");
  EXPECT_EQ(run().report, fail("could not save the package: Is a directory"));
  // The directory in the way is still there and no working file lies beside it.
  EXPECT_EQ(names(), std::vector<std::string>{"kovan-1.4.0.tar.gz"});
}

TEST_F(Fetch, TheFilePathJoinsTheDirectoryAsGiven) {
  publish();
  const fs::path old = fs::current_path();
  // Makes "." mean the test directory. The working directory belongs to the whole process, so it
  // is set back before the checks.
  fs::current_path(dir_);
  FetchOutcome dot = run("linux", 0, ".");
  FetchOutcome slash = run("linux", 0, dir_.string() + "/");
  fs::current_path(old);
  // The directory is kept as the caller wrote it, not made absolute. A slash is added after "."
  // but not doubled after a directory that already ends in one.
  EXPECT_NE(dot.report.find(R"("file":"./kovan-1.4.0.tar.gz"})"), std::string::npos) << dot.report;
  EXPECT_NE(slash.report.find(R"("file":")" + dir_.string() + R"(/kovan-1.4.0.tar.gz"})"), std::string::npos)
      << slash.report;
}

}  // namespace
}  // namespace kovan_gateway::update
