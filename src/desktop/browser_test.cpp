/*
 * Exercises openBrowserURL along both of its ways out: first through a recording launcher put in
 * place of the real one, then through the default launcher, which finds a fake xdg-open script on
 * PATH. The replacement is process-wide state, so the first test sets it back to nullptr for the
 * second to reach the real start.
 */
#include "desktop/browser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/testsupport.h"

namespace velmora::desktop {
namespace {

TEST(OpenBrowserURL, ChecksTheURLBeforeLaunching) {
  std::vector<std::string> launched;
  SetBrowserLauncherForTesting([&](const std::string& u) {
    launched.push_back(u);
    return base::Status{};
  });
  EXPECT_TRUE(openBrowserURL("https://example.com/login?x=1"));
  EXPECT_TRUE(openBrowserURL("HTTP://example.com/"));
  for (const char* bad : {"ftp://example.com/", "https://", "not a url", "/relative", "javascript:alert(1)"}) {
    auto st = openBrowserURL(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), "ログインURLが不正です");
  }
  SetBrowserLauncherForTesting(nullptr);
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[0], "https://example.com/login?x=1");
  EXPECT_EQ(launched[1], "http://example.com/");
}

TEST(OpenBrowserURL, StartsTheDesktopOpener) {
  testing::TempDir dir;
  auto out = dir.path() / "opened.txt";
  auto script = dir.path() / "xdg-open";
  // The script writes a .tmp file and renames it, so opened.txt is complete as soon as it exists.
  testing::WriteFileOrDie(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + out.string() + ".tmp' && mv '" + out.string() +
                                      ".tmp' '" + out.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  {
    testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    ASSERT_TRUE(openBrowserURL("https://example.com/a?b=c"));
  }
  // The opener is not waited for, so its file may appear after the call returned.
  testing::Eventually([&] { return std::filesystem::exists(out); });
  EXPECT_EQ(testing::ReadFileOrEmpty(out), "https://example.com/a?b=c");

  // With no xdg-open to find, execvp fails and its errno comes back through the pipe.
  testing::ScopedEnv empty("PATH", (dir.path() / "nothing").string());
  auto st = openBrowserURL("https://example.com/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "exec: \"xdg-open\": no such file or directory");
}

}  // namespace
}  // namespace velmora::desktop
