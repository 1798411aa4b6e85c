/*
 * Exercises loading, saving and recovering protected settings files against real files in
 * temporary folders, then reads the result back as raw text, parsed JSON or file modes. The
 * fixture points XDG_STATE_HOME at a folder of its own, so the default protector finds or makes
 * its key there, apart from the settings file under test. Tests that need a different key, a
 * damaged key or a fixed clock set that up themselves. Plain loads are checked to refuse what the
 * recovering loads repair, mostly on the same input.
 */
#include "securestore/securestore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.h"
#include "base/random.h"
#include "base/timeutil.h"
#include "securestore/protector.h"
#include "tests/support/testsupport.h"

namespace velmora::securestore {
namespace {

namespace fs = std::filesystem;
using base::Map;
using base::Value;
using velmora::testing::ReadFileOrEmpty;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;
using velmora::testing::WriteFileOrDie;

// Serves both as the list of secret fields and, in the recovery test, as the exact list of cleared
// names expected back.
const std::vector<std::string> kSecrets = {"api_key"};

Map Defaults() { return Map{{"api_key", ""}, {"enabled", false}, {"delay_seconds", 3}}; }

// Failing to parse is recorded but does not stop the test: an empty map comes back, so the
// caller's next comparison fails too instead of reading a missing value.
Map ReadJSONFile(const fs::path& p) {
  auto v = base::ParseJSON(ReadFileOrEmpty(p), base::NumberMode::Double);
  EXPECT_TRUE(v && v->IsMap()) << ReadFileOrEmpty(p);
  return v && v->IsMap() ? v->AsMap() : Map{};
}

// Every test gets a key folder of its own through XDG_STATE_HOME, the way the
// program finds it.
class SecureStoreTest : public ::testing::Test {
 protected:
  // Resets the protector at both ends, so one set by a test cannot reach the next. The members
  // below are built before SetUp runs, so the environment already names this test's folder.
  void SetUp() override { SetProtector(nullptr); }
  void TearDown() override { SetProtector(nullptr); }
  fs::path KeyFile() const { return state_.path() / "velmora" / "settings.key"; }

  // The order of these members matters: env_ reads the path of state_, and file_ that of dir_.
  // Destruction runs backwards, so the variable is restored before its folder goes away.
  TempDir state_;
  ScopedEnv env_{"XDG_STATE_HOME", state_.path().string()};
  TempDir dir_;
  fs::path file_ = dir_ / "settings.json";
};

TEST_F(SecureStoreTest, MissingFileIsWrittenWithDefaults) {
  auto got = Load(file_, Defaults(), kSecrets);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["api_key"], Value(""));
  EXPECT_EQ((*got)["enabled"], Value(false));
  // Numbers come back as doubles, like those read from the file.
  EXPECT_EQ((*got)["delay_seconds"], Value(3.0));
  // The whole text is compared, which fixes the key order, the indentation, the final line feed
  // and that the double 3.0 is written as 3.
  EXPECT_EQ(ReadFileOrEmpty(file_), "{\n  \"api_key\": \"\",\n  \"delay_seconds\": 3,\n  \"enabled\": false\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SecureStoreTest, PlainSecretIsProtectedOnLoad) {
  // The characters <, & and > check that the secret survives sealing and JSON writing unchanged;
  // the field "extra" is not in the defaults and must survive as well.
  WriteFileOrDie(file_, R"({"api_key": "s3cret<&>", "extra": {"a": 1}})");
  auto got = Load(file_, Defaults(), kSecrets);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["api_key"], Value("s3cret<&>"));
  EXPECT_EQ((*got)["extra"]["a"], Value(1.0));

  Map disk = ReadJSONFile(file_);
  ASSERT_TRUE(disk["api_key"].IsText());
  const std::string& stored = disk["api_key"].AsText();
  EXPECT_TRUE(stored.starts_with("dpapi:v1:")) << stored;
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_EQ(disk["enabled"], Value(false));  // the default is written too

  // The key was made once, private to the user.
  struct stat st {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second load opens the stored secret and does not rewrite the file.
  auto before = ReadFileOrEmpty(file_);
  auto again = Load(file_, Defaults(), kSecrets);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)["api_key"], Value("s3cret<&>"));
  EXPECT_EQ(ReadFileOrEmpty(file_), before);
}

TEST_F(SecureStoreTest, SecretsThatDoNotOpen) {
  ASSERT_TRUE(Save(file_, Map{{"api_key", "first"}}, kSecrets));
  // A genuine sealed value, made with this test's key, is the base for the altered cases.
  std::string good = ReadJSONFile(file_)["api_key"].AsText();
  std::string tampered = good;
  // The prefix takes indexes 0 to 8, so index 20 is the twelfth Base64 character. Swapping it for
  // another letter of the alphabet keeps the text decodable and equally long, so the failure has
  // to come from opening the blob.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string stored;
    bool remove_key = false;
  };
  // The case that deletes the key stands last, because the tampered blob should be tried against
  // the very key that sealed the original.
  std::vector<Case> cases = {
      {"not base64", "dpapi:v1:%%%not-base64"},
      {"tampered blob", tampered},
      {"too short", "dpapi:v1:" + base::Base64Std("abc")},
      {"key file missing", good, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(file_, "{\"api_key\": " + base::JSONString(c.stored) + ", \"enabled\": true}");
    if (c.remove_key) fs::remove(KeyFile());

    // The plain load goes first: the recovering load rewrites the file with an empty secret, after
    // which there would be nothing left to fail on.
    auto plain = Load(file_, Defaults(), kSecrets);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().Text(), "could not decrypt a saved settings secret");

    auto rec = LoadRecovering(file_, Defaults(), kSecrets);
    ASSERT_TRUE(rec) << rec.error().Text();
    EXPECT_EQ(rec->settings["api_key"], Value(""));
    // The file's true, not the default false, shows that clearing a secret keeps the other fields.
    EXPECT_EQ(rec->settings["enabled"], Value(true));
    EXPECT_EQ(rec->cleared, kSecrets);
    EXPECT_TRUE(rec->moved_to.empty());
    EXPECT_EQ(ReadJSONFile(file_)["api_key"], Value(""));
  }
}

TEST_F(SecureStoreTest, CorruptFileIsSetAside) {
  for (std::string body : {"{not json", "[1, 2]", "null", "\"text\""}) {
    SCOPED_TRACE(body);
    // Each body gets its own folder. The name of a set-aside copy is exact only to the second, so
    // copies from quick successive rounds could otherwise share one name.
    TempDir dir;
    fs::path file = dir / "s.json";
    WriteFileOrDie(file, body);
    if (body != "null") {
      EXPECT_FALSE(Load(file, Defaults(), kSecrets));
    } else {
      // null reads as an empty object for the plain load, without writing.
      auto got = Load(file, Defaults(), kSecrets);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ((*got)["enabled"], Value(false));
      EXPECT_EQ(ReadFileOrEmpty(file), "null");
    }
    auto rec = LoadRecovering(file, Defaults(), kSecrets);
    ASSERT_TRUE(rec) << rec.error().Text();
    ASSERT_FALSE(rec->moved_to.empty());
    EXPECT_TRUE(rec->moved_to.filename().string().starts_with("s.json.corrupt-"));
    // The copy must hold the original bytes, which also shows that the plain load before it left
    // the file alone.
    EXPECT_EQ(ReadFileOrEmpty(rec->moved_to), body);
    EXPECT_EQ(rec->settings["delay_seconds"], Value(3.0));
    EXPECT_EQ(ReadJSONFile(file)["enabled"], Value(false));
  }
}

TEST_F(SecureStoreTest, MergeAndTypes) {
  Map defaults{{"api_key", ""}, {"nested", Map{{"a", 1}, {"b", 2}}}, {"list", base::List{1, 2}}};
  // One input for each merge rule: a secret of the wrong type, a nested object giving only one of
  // two keys, a list replaced as a whole rather than joined, and an unknown key whose null is
  // kept.
  WriteFileOrDie(file_, R"({"api_key": 12, "nested": {"a": 5}, "list": [9], "own": null})");
  auto got = Load(file_, defaults, kSecrets);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["api_key"], Value(""));  // a number is no secret text
  EXPECT_EQ((*got)["nested"]["a"], Value(5.0));
  EXPECT_EQ((*got)["nested"]["b"], Value(2.0));
  EXPECT_EQ((*got)["list"], Value(base::List{9.0}));
  ASSERT_TRUE(got->contains("own"));
  EXPECT_TRUE((*got)["own"].IsNull());
}

TEST_F(SecureStoreTest, ProtectAndUnprotect) {
  EXPECT_EQ(*Protect(""), "");
  // Only the prefix is looked at here; what follows it need not be a blob that opens.
  EXPECT_EQ(*Protect("dpapi:v1:abc"), "dpapi:v1:abc");
  auto p = Protect("日本語の鍵");
  ASSERT_TRUE(p);
  auto u = Unprotect(*p);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->text, "日本語の鍵");
  EXPECT_FALSE(u->plain);
  EXPECT_TRUE(Unprotect("plain")->plain);
  EXPECT_FALSE(Unprotect("")->plain);

  // A blob sealed under another user's key does not open here.
  TempDir other;
  SetProtector(NewUserKeyProtector(other / "k"));
  auto foreign = Protect("x");
  ASSERT_TRUE(foreign);
  // Back to the key under XDG_STATE_HOME, so the blob is now opened with a key other than the one
  // that sealed it.
  SetProtector(nullptr);
  EXPECT_FALSE(Unprotect(*foreign));

  // Saving a value that is already protected keeps it as it is.
  ASSERT_TRUE(Save(file_, Map{{"api_key", *p}}, kSecrets));
  EXPECT_EQ(ReadJSONFile(file_)["api_key"], Value(*p));
}

TEST_F(SecureStoreTest, FailedSaveKeepsOldFile) {
  ASSERT_TRUE(Save(file_, Map{{"api_key", "k"}, {"v", 1}}, kSecrets));
  std::string before = ReadFileOrEmpty(file_);
  // A damaged key cannot protect: nothing is written.
  WriteFileOrDie(KeyFile(), "short");
  auto st = Save(file_, Map{{"api_key", "k2"}, {"v", 2}}, kSecrets);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("Windows DPAPI failed: ")) << st.error().Text();
  EXPECT_EQ(ReadFileOrEmpty(file_), before);
  // Looks for a leftover temporary file, which a failed save must not leave beside the settings.
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".secure-settings-"));
}

TEST_F(SecureStoreTest, CorruptCopyIsNamedByLocalTime) {
  // A fixed clock, so the name can be checked to the second.
  const base::TimePoint at = base::FromUnixSeconds(1790000000);
  base::SetNowForTesting([at] { return at; });
  WriteFileOrDie(file_, "{broken");
  auto rec = LoadRecovering(file_, Defaults(), kSecrets);
  // The real clock returns before the first assertion, since a failing ASSERT leaves the test at
  // once and would hand the fixed time to later tests.
  base::SetNowForTesting(nullptr);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->moved_to, fs::path(file_.string() + ".corrupt-" + base::FormatTime(at, "%Y%m%d-%H%M%S")));
  EXPECT_EQ(ReadFileOrEmpty(rec->moved_to), "{broken");
  EXPECT_EQ(ReadJSONFile(file_)["delay_seconds"], Value(3.0));
}

TEST_F(SecureStoreTest, FoldersAndFilesArePrivate) {
  fs::path nested = dir_ / "a" / "b" / "settings.json";
  ASSERT_TRUE(Save(nested, Map{{"api_key", "k"}}, kSecrets));
  // Both levels are checked, because the save has to create the missing parents as well as the
  // last folder.
  for (const fs::path& d : {dir_ / "a", dir_ / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // A file that was readable by others is replaced by a private one on save.
  WriteFileOrDie(file_, R"({"api_key": ""})");
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  ASSERT_TRUE(Save(file_, Map{{"api_key", "k"}}, kSecrets));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key folder lies in the user's state folder, outside the settings folder.
  ASSERT_EQ(::stat(KeyFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(KeyFile().string().starts_with(dir_.path().string()));
}

TEST_F(SecureStoreTest, LinkToAMissingFileCountsAsMissing) {
  fs::create_symlink(dir_ / "gone.json", file_);
  auto got = Load(file_, Defaults(), kSecrets);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["enabled"], Value(false));
  EXPECT_EQ(ReadJSONFile(file_)["delay_seconds"], Value(3.0));

  // Removes whatever now stands at this path, not the target of a link, so that the recovering
  // load also starts from a fresh link.
  fs::remove(file_);
  fs::create_symlink(dir_ / "gone.json", file_);
  auto rec = LoadRecovering(file_, Defaults(), kSecrets);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_TRUE(rec->moved_to.empty());
  EXPECT_TRUE(rec->cleared.empty());
}

}  // namespace
}  // namespace velmora::securestore
