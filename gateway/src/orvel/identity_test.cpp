/*
 * Exercises the key file's handling on a real disk: each fixture test works in its own temporary
 * directory, prepares a starting state there, calls load_or_create_identity, and then checks the
 * file names, bytes, mode and captured log lines. The manual clock makes the name of a set-aside
 * file predictable. The two path helpers are checked from tables of strings, without touching the
 * disk.
 */
#include "orvel/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "util/log.h"

namespace kovan_gateway {
namespace {

namespace fs = std::filesystem;

// The members are public because the lambdas of the failure test reach them through an
// IdentityFile reference, which protected access would refuse from the class derived by TEST_F.
class IdentityFile : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array, and dir_ can only be
    // taken after the call.
    char tmpl[] = "/tmp/kovan-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / kIdentityFileName).string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& p, const std::vector<uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  std::vector<uint8_t> read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::string path_;
  kovan::ManualClock clock_{1'700'000'123};
};

TEST(IdentityPaths, BesideTheConfigurationAndExtensions) {
  EXPECT_EQ(identity_path_beside("orvel_gateway_config.json"), "orvel_gateway_identity.key");
  EXPECT_EQ(identity_path_beside("/etc/kovan/my.json"), "/etc/kovan/orvel_gateway_identity.key");
  EXPECT_EQ(identity_path_beside("conf/x"), "conf/orvel_gateway_identity.key");
  // Only a dot inside the last component counts: "/a/b.c/id" gains an extension although its
  // directory has a dot, and the leading dot of ".hidden" starts a name, not an extension. As
  // ".key" is replaced, the new extension has to repeat "key" to keep it.
  struct {
    const char* path;
    const char* ext;
    const char* out;
  } cases[] = {
      {"orvel_gateway_identity.key", "key.new", "orvel_gateway_identity.key.new"},
      {"/a/b.c/id.key", "key.invalid-5", "/a/b.c/id.key.invalid-5"},
      {"/a/b.c/id", "key.new", "/a/b.c/id.key.new"},
      {"/a/.hidden", "key.new", "/a/.hidden.key.new"},
  };
  for (auto c : cases) EXPECT_EQ(with_extension(c.path, c.ext), c.out);
}

TEST_F(IdentityFile, CreatedPrivatelyThenLoaded) {
  kovan::log::Capture log;
  Identity first = load_or_create_identity(path_, clock_);
  EXPECT_TRUE(log.contains("Created a new ORVEL gateway identity at " + path_));
  // The key file is alone in the directory, so the temporary file it was written under is gone.
  EXPECT_EQ(names(), std::vector<std::string>{kIdentityFileName});
  auto bytes = read(path_);
  ASSERT_EQ(bytes.size(), 160u);
  EXPECT_EQ(Identity::from_bytes(bytes), first);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without this the log check below could be met by lines of the first call.
  log.clear();
  EXPECT_EQ(load_or_create_identity(path_, clock_), first);
  EXPECT_TRUE(log.contains("ORVEL gateway identity loaded from " + path_));
}

// The size is the only test of a key file: 160 arbitrary bytes load and come back unchanged.
TEST_F(IdentityFile, AnyHundredSixtyBytesLoad) {
  std::vector<uint8_t> any(160, 0xAB);
  write(path_, any);
  auto id = load_or_create_identity(path_, clock_);
  auto back = id.to_bytes();
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), any);
}

TEST_F(IdentityFile, WrongSizeIsSetAsideAndReplaced) {
  // An empty file, and one byte to either side of the right size.
  for (size_t size : {0, 159, 161}) {
    // The clock stands still, so each pass would use the same set-aside name; an emptied directory
    // keeps the passes apart.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    kovan::log::Capture log;
    std::vector<uint8_t> junk(size, 0x5C);
    write(path_, junk);
    load_or_create_identity(path_, clock_);
    std::string invalid = path_ + ".invalid-1700000123";
    EXPECT_TRUE(log.contains(fmt::format(
        "{} is not a gateway identity ({} bytes); moving it to {} and creating a new one", path_, size, invalid)))
        << size;
    EXPECT_EQ(read(invalid), junk);
    EXPECT_EQ(read(path_).size(), 160u);
  }
}

TEST_F(IdentityFile, LeftoverTemporaryFileIsReplacedNotFollowed) {
  // A link planted at the temporary name must not redirect the secrets.
  std::string victim = (dir_ / "victim").string();
  write(victim, {1, 2, 3});
  fs::create_symlink(victim, path_ + ".new");
  load_or_create_identity(path_, clock_);
  EXPECT_EQ(read(victim), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(read(path_).size(), 160u);
  // symlink_status looks at the name itself and not through it, so a link left behind would count
  // whatever it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_ + ".new")));
}

TEST_F(IdentityFile, FailuresGiveATemporaryIdentity) {
  struct Case {
    const char* name;
    std::function<std::string(IdentityFile&)> prepare;  // returns the key path to use
    const char* log;
  } cases[] = {
      {"unwritable place", [](IdentityFile& t) { return (t.dir_ / "missing-dir" / kIdentityFileName).string(); },
       "Could not save a gateway identity to "},
      {"unreadable key path",
       [](IdentityFile& t) {
         fs::create_directory(t.path_);
         return t.path_;
       },
       "Could not read "},
      {"cannot be set aside",
       [](IdentityFile& t) {
         t.write(t.path_, {1});
         // A file cannot be renamed onto a directory, so the move to the set-aside name fails.
         fs::create_directories(t.path_ + ".invalid-1700000123/full");
         return t.path_;
       },
       "Could not move it aside ("},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    kovan::log::Capture log;
    std::string p = c.prepare(*this);
    Identity a = load_or_create_identity(p, clock_);
    // Had the first call saved its key, this one would load it and the two would be equal.
    Identity b = load_or_create_identity(p, clock_);
    EXPECT_TRUE(log.contains(c.log)) << c.name;
    EXPECT_NE(a, b) << c.name;  // nothing was kept between the two runs
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing-dir"));
}

}  // namespace
}  // namespace kovan_gateway
