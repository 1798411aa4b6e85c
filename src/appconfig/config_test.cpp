/*
 * Checks environment parsing, folder choice and creation, default-file installation, the version
 * override and the cache folder, using real files in temporary folders. The tests change the
 * environment and working folder of the whole process, so they must not run side by side in one
 * process. A typical Load test makes a TempDir, pins the variables through Env, overrides one or
 * two and compares the Config and what is on disk. The EnsureDefault tests skip Load and use a
 * fixture whose lookup knows one embedded file.
 */
#include "appconfig/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "appconfig/folders.h"
#include "appconfig/version.h"
#include "tests/support/testsupport.h"

namespace velmora::appconfig {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// Every variable Load reads, pinned so that the machine's own environment does not leak in.
class Env {
 public:
  // APPDATA leads into the test's own folder, so the default data folder becomes
  // root/roaming/Velmora; the other variables start unset and give their defaults. With APPDATA
  // filled, HOME and XDG_CONFIG_HOME are not consulted for the data folder, so they need no pin
  // here.
  explicit Env(const fs::path& root) {
    Set("APPDATA", (root / "roaming").string());
    Set("HOLLOWFALL_DATA_DIR", std::nullopt);
    Set("HOLLOWFALL_DB_PATH", std::nullopt);
    Set("HOLLOWFALL_RESOURCE_DIR", std::nullopt);
    Set("HOLLOWFALL_HTTP_PORT", std::nullopt);
    Set("HOLLOWFALL_LIVEAPI_WS_PORT", std::nullopt);
    Set("POSITION_SAMPLE_INTERVAL_MS", std::nullopt);
    Set("HOLLOWFALL_VERBOSE_LOGS", std::nullopt);
  }
  // Setting a name a second time adds a further scope on top of the first, which lets a test
  // change a pinned variable between two Load calls.
  void Set(const std::string& name, std::optional<std::string> value) {
    scopes_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> scopes_;
};

// Runs the test body with another working folder and returns to the old one.
class ScopedCwd {
 public:
  // old_ is filled before the body changes the folder. Declare this after the TempDir, so that the
  // process has left the folder by the time TempDir is destroyed.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

unsigned Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // comparing with 0700 also rules those three out.
  return st.st_mode & 07777;
}

TEST(LoadTest, DefaultsAndFolders) {
  TempDir tmp;
  Env env(tmp.path());
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  fs::path data = tmp / "roaming/Velmora";
  EXPECT_EQ(cfg->HTTPHost, "127.0.0.1");
  EXPECT_EQ(cfg->HTTPPort, 8080);
  EXPECT_EQ(cfg->LiveAPIHost, "127.0.0.1");
  EXPECT_EQ(cfg->LiveAPIPort, 7777);
  EXPECT_EQ(cfg->PositionSampleMS, 5000);
  EXPECT_FALSE(cfg->Verbose);
  EXPECT_EQ(cfg->DataDir, data.string());
  EXPECT_EQ(cfg->ConfigDir, (data / "config").string());
  EXPECT_EQ(cfg->LogDir, (data / "logs").string());
  EXPECT_EQ(cfg->DBPath, (data / "match_data.db").string());
  EXPECT_EQ(cfg->HTTPAddress(), "127.0.0.1:8080");
  EXPECT_EQ(cfg->LiveAPIAddress(), "127.0.0.1:7777");
  for (const fs::path& dir : {data, data / "config", data / "logs"}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(Mode(dir), 0700u) << dir;
  }
  // Only the three folders; the rest belong to their owners.
  EXPECT_FALSE(fs::exists(data / "match_data.db"));
  EXPECT_FALSE(fs::exists(data / "recovery"));
}

TEST(LoadTest, NumberVariables) {
  struct Case {
    std::string var;
    std::string value;
    int64_t want;       // when err is empty
    std::string err;
  };
  // The port limit is tested on both sides: 65535 passes and 65536 fails. 9223372036854775807
  // still fits 64 bits, so as a port it gets past the integer check and fails on the range, while
  // 99999999999999999999 does not fit and gets the integer message. Spaces alone count as unset
  // and give 8080.
  const std::vector<Case> cases = {
      {"HOLLOWFALL_HTTP_PORT", " 9090 ", 9090, ""},
      {"HOLLOWFALL_HTTP_PORT", "\t9090\n", 9090, ""},
      {"HOLLOWFALL_HTTP_PORT", "+9091", 9091, ""},
      {"HOLLOWFALL_HTTP_PORT", "   ", 8080, ""},
      {"HOLLOWFALL_HTTP_PORT", "65535", 65535, ""},
      {"HOLLOWFALL_HTTP_PORT", "1", 1, ""},
      {"HOLLOWFALL_HTTP_PORT", "0", 0, "HOLLOWFALL_HTTP_PORT must be a positive integer"},
      {"HOLLOWFALL_HTTP_PORT", "-1", 0, "HOLLOWFALL_HTTP_PORT must be a positive integer"},
      {"HOLLOWFALL_HTTP_PORT", "abc", 0, "HOLLOWFALL_HTTP_PORT must be a positive integer"},
      {"HOLLOWFALL_HTTP_PORT", "80.5", 0, "HOLLOWFALL_HTTP_PORT must be a positive integer"},
      {"HOLLOWFALL_HTTP_PORT", "8 080", 0, "HOLLOWFALL_HTTP_PORT must be a positive integer"},
      {"HOLLOWFALL_HTTP_PORT", "99999999999999999999", 0,
       "HOLLOWFALL_HTTP_PORT must be a positive integer"},
      {"HOLLOWFALL_HTTP_PORT", "65536", 0, "HOLLOWFALL_HTTP_PORT must be between 1 and 65535"},
      {"HOLLOWFALL_HTTP_PORT", "9223372036854775807", 0,
       "HOLLOWFALL_HTTP_PORT must be between 1 and 65535"},
      {"HOLLOWFALL_LIVEAPI_WS_PORT", "7000", 7000, ""},
      {"HOLLOWFALL_LIVEAPI_WS_PORT", "0", 0, "HOLLOWFALL_LIVEAPI_WS_PORT must be a positive integer"},
      {"HOLLOWFALL_LIVEAPI_WS_PORT", "70000", 0,
       "HOLLOWFALL_LIVEAPI_WS_PORT must be between 1 and 65535"},
      {"POSITION_SAMPLE_INTERVAL_MS", "100000", 100000, ""},
      {"POSITION_SAMPLE_INTERVAL_MS", "9223372036854775807", 9223372036854775807LL, ""},
      {"POSITION_SAMPLE_INTERVAL_MS", "0", 0, "POSITION_SAMPLE_INTERVAL_MS must be a positive integer"},
      {"POSITION_SAMPLE_INTERVAL_MS", "1e3", 0, "POSITION_SAMPLE_INTERVAL_MS must be a positive integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    TempDir tmp;
    Env env(tmp.path());
    env.Set(c.var, c.value);
    auto cfg = Load();
    if (!c.err.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().Text();
    int64_t got = c.var == "HOLLOWFALL_HTTP_PORT"         ? cfg->HTTPPort
                  : c.var == "HOLLOWFALL_LIVEAPI_WS_PORT" ? cfg->LiveAPIPort
                                                          : cfg->PositionSampleMS;
    EXPECT_EQ(got, c.want);
  }
}

TEST(LoadTest, VerboseFlag) {
  const std::map<std::string, bool> cases = {
      {"YES", true}, {" True ", true}, {"1", true}, {"on", true}, {"ON", true},
      {"true", true}, {"2", false}, {"enabled", false}, {"", false}, {"0", false},
      {"no", false}, {"y", false},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE("HOLLOWFALL_VERBOSE_LOGS=" + value);
    TempDir tmp;
    Env env(tmp.path());
    env.Set("HOLLOWFALL_VERBOSE_LOGS", value);
    auto cfg = Load();
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->Verbose, want);
    EXPECT_EQ(envBool("HOLLOWFALL_VERBOSE_LOGS"), want);
  }
}

TEST(LoadTest, RelativeDataDirAndDatabasePath) {
  TempDir tmp;
  Env env(tmp.path());
  ScopedCwd cwd(tmp.path());
  // Trimming gives state/./here/, which is joined to the working folder and cleaned to state/here.
  env.Set("HOLLOWFALL_DATA_DIR", "  state/./here/ ");
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Taken from current_path, not from tmp.path(): the system reports the working folder with links
  // resolved, so the two can differ in text.
  fs::path want = fs::current_path() / "state/here";
  EXPECT_EQ(cfg->DataDir, want.string());
  EXPECT_EQ(cfg->DBPath, (want / "match_data.db").string());
  EXPECT_EQ(cfg->ConfigDir, (want / "config").string());
  EXPECT_TRUE(fs::is_directory(want / "logs"));

  // The database path is taken as given: neither made absolute nor cleaned.
  env.Set("HOLLOWFALL_DB_PATH", " db/./x.db ");
  cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->DBPath, "db/./x.db");
}

TEST(LoadTest, UserFolderFallbacks) {
  TempDir tmp;
  Env env(tmp.path());
  // Blank after trimming, so Load falls through to the per-user configuration folder;
  // XDG_CONFIG_HOME is preferred and HOME/.config comes next.
  env.Set("APPDATA", "   ");
  env.Set("XDG_CONFIG_HOME", (tmp / "xdg").string());
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->DataDir, (tmp / "xdg/Velmora").string());

  env.Set("XDG_CONFIG_HOME", std::nullopt);
  env.Set("HOME", (tmp / "home").string());
  cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->DataDir, (tmp / "home/.config/Velmora").string());

  // The default is worked out (and can fail) even when the data folder is given.
  env.Set("HOME", std::nullopt);
  env.Set("HOLLOWFALL_DATA_DIR", (tmp / "given").string());
  cfg = Load();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(),
            "find user data directory: neither $XDG_CONFIG_HOME nor $HOME are defined");
  // The error comes up before the first folder is created, so the given one is absent too.
  EXPECT_FALSE(fs::exists(tmp / "given"));
}

TEST(LoadTest, FolderThatCannotBeCreated) {
  TempDir tmp;
  Env env(tmp.path());
  fs::path data = tmp / "data";
  fs::create_directories(data);
  // A plain file takes the name of the last folder Load makes; DataDir and config succeed first.
  velmora::testing::WriteFileOrDie(data / "logs", "not a folder");
  env.Set("HOLLOWFALL_DATA_DIR", data.string());
  auto cfg = Load();
  ASSERT_FALSE(cfg);
  std::string prefix = "create data directory \"" + (data / "logs").string() + "\": ";
  EXPECT_EQ(cfg.error().Text().substr(0, prefix.size()), prefix) << cfg.error().Text();
  // The folders before it were made.
  EXPECT_TRUE(fs::is_directory(data / "config"));
}

TEST(LoadTest, ErrorsComeBeforeFolders) {
  TempDir tmp;
  Env env(tmp.path());
  env.Set("HOLLOWFALL_HTTP_PORT", "abc");
  ASSERT_FALSE(Load());
  EXPECT_FALSE(fs::exists(tmp / "roaming"));
}

TEST(ResourceDirTest, Order) {
  TempDir tmp;
  Env env(tmp.path());
  ScopedCwd cwd(tmp.path());
  fs::path here = fs::current_path();

  env.Set("HOLLOWFALL_RESOURCE_DIR", " res/../assets ");
  auto dir = defaultResourceDir();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, (here / "assets").string());  // need not exist

  env.Set("HOLLOWFALL_RESOURCE_DIR", std::nullopt);
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  fs::path beside = fs::path(*exe).parent_path() / "webassets";
  dir = defaultResourceDir();
  ASSERT_TRUE(dir);
  // The folders around the test binary depend on the build; the fallback answer is certain only
  // when neither holds webassets.
  if (!fs::exists(beside) && !fs::exists(fs::path(*exe).parent_path().parent_path() / "webassets")) {
    EXPECT_EQ(*dir, beside.string());
  }

  // A "webassets" file is not a folder; a folder is taken.
  velmora::testing::WriteFileOrDie(here / "webassets", "x");
  dir = defaultResourceDir();
  ASSERT_TRUE(dir);
  // What is found instead depends on the folders around the binary, so only the wrong answer is
  // excluded.
  EXPECT_NE(*dir, (here / "webassets").string());
  fs::remove(here / "webassets");
  fs::create_directory(here / "webassets");
  dir = defaultResourceDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (here / "webassets").string());
}

// Fixture with a Config filled by hand: EnsureDefault reads no field but ConfigDir, so Load and
// the environment stay out of these tests.
class EnsureDefaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.ConfigDir = (tmp_ / "config").string();
    fs::create_directories(cfg_.ConfigDir);
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cfg_.ConfigDir))
      names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted for comparison. Temporary files
    // would be listed too, which is how a leftover one shows.
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir tmp_;
  Config cfg_;
  // The returned view points at a string literal, so it stays valid after the call. Other paths
  // give nullopt, as for a file that is not embedded.
  EmbeddedFiles files_ = [](std::string_view path) -> std::optional<std::string_view> {
    if (path == "config_defaults/playlist_modes.json") return std::string_view("{\"a\": 1}\n");
    return std::nullopt;
  };
};

TEST_F(EnsureDefaultTest, InvalidNames) {
  // The last name ends in a file that files_ does know, which shows that a folder part is refused
  // and not stripped.
  for (std::string name : {"", ".", "a/b", "../x", "/x", "x/", "sub/playlist_modes.json"}) {
    SCOPED_TRACE(name);
    auto r = cfg_.EnsureDefault(files_, name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid configuration filename");
  }
  EXPECT_TRUE(Files().empty());
}

TEST_F(EnsureDefaultTest, WritesMissingFile) {
  auto r = cfg_.EnsureDefault(files_, "playlist_modes.json");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, cfg_.ConfigDir + "/playlist_modes.json");
  EXPECT_EQ(velmora::testing::ReadFileOrEmpty(*r), "{\"a\": 1}\n");
  EXPECT_EQ(Mode(*r), 0600u);
  EXPECT_EQ(Files(), std::vector<std::string>{"playlist_modes.json"});  // no temporary left
}

TEST_F(EnsureDefaultTest, NeverReplacesAnExistingEntry) {
  fs::path target = fs::path(cfg_.ConfigDir) / "playlist_modes.json";
  velmora::testing::WriteFileOrDie(target, "");
  auto r = cfg_.EnsureDefault(files_, "playlist_modes.json");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(velmora::testing::ReadFileOrEmpty(target), "");

  // Even a dangling link counts as something being there.
  fs::remove(target);
  fs::create_symlink(tmp_ / "nowhere", target);
  r = cfg_.EnsureDefault(files_, "playlist_modes.json");
  ASSERT_TRUE(r) << r.error().Text();
  // Writing through the link would have created this file.
  EXPECT_FALSE(fs::exists(tmp_ / "nowhere"));
}

TEST_F(EnsureDefaultTest, NoEmbeddedFileWritesNothing) {
  auto r = cfg_.EnsureDefault(files_, "weapon_names.txt");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, cfg_.ConfigDir + "/weapon_names.txt");
  EXPECT_TRUE(Files().empty());
}

TEST_F(EnsureDefaultTest, UnwritableFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  // Read and search rights still allow the lookup of the target, so the failure comes later, when
  // the temporary file is created.
  fs::permissions(cfg_.ConfigDir, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = cfg_.EnsureDefault(files_, "playlist_modes.json");
  // Restored before the assertions: ASSERT_FALSE may leave the test early, and the folder would
  // then stay locked.
  fs::permissions(cfg_.ConfigDir, fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Files().empty());
}

TEST_F(EnsureDefaultTest, MissingFolderFails) {
  cfg_.ConfigDir = (tmp_ / "missing").string();
  // A missing folder gives the lookup the same ENOENT as a missing file, so the call goes on to
  // write; open then fails with ENOENT, which is not retried, and nothing creates the folder.
  auto r = cfg_.EnsureDefault(files_, "playlist_modes.json");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
}

TEST(VersionTest, Current) {
  {
    // Each override sits in a block of its own, so it ends before the next begins. Unset and blank
    // give the built-in version; other text is trimmed and used.
    ScopedEnv env("HOLLOWFALL_APP_VERSION", std::nullopt);
    EXPECT_EQ(Current(), "2.0.19");
  }
  {
    ScopedEnv env("HOLLOWFALL_APP_VERSION", "   ");
    EXPECT_EQ(Current(), "2.0.19");
  }
  {
    ScopedEnv env("HOLLOWFALL_APP_VERSION", " 3.1.0-test\n");
    EXPECT_EQ(Current(), "3.1.0-test");
  }
}

TEST(FoldersTest, CacheFolder) {
  TempDir tmp;
  ScopedEnv cache("XDG_CACHE_HOME", (tmp / "cache").string());
  EXPECT_EQ(UserCacheDir().value(), (tmp / "cache").string());
  // The scopes on XDG_CACHE_HOME pile up and, as locals, end in reverse order, the newest first. A
  // relative path is an error and does not fall back to HOME, as an unset variable does below.
  ScopedEnv rel("XDG_CACHE_HOME", "relative/cache");
  auto r = UserCacheDir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "path in $XDG_CACHE_HOME is relative");
  ScopedEnv unset("XDG_CACHE_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(UserCacheDir().value(), "/home/someone/.cache");
}

}  // namespace
}  // namespace velmora::appconfig
