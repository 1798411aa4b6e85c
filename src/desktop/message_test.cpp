/*
 * Checks showMessage by capturing standard error and reading back an in-memory log, covering the
 * three levels, the record's layout and the refusal of a zero character.
 */
#include "desktop/message.h"

#include <gtest/gtest.h>

namespace velmora::desktop {
namespace {

TEST(ShowMessageTest, WritesToStandardErrorAndLog) {
  auto log = base::Logger::Memory();
  ::testing::internal::CaptureStderr();
  auto st = showMessage("Velmora - エラー", "一行目\n二行目", MB_OK | MB_ICONERROR, log);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st);
  EXPECT_EQ(err, "[error] Velmora - エラー\n一行目\n二行目\n");
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"dialog shown\" title=\"Velmora - エラー\""),
            std::string::npos)
      << lines[0];
}

TEST(ShowMessageTest, LevelsAndRefusals) {
  auto log = base::Logger::Memory();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(showMessage("t", "w", MB_OK | MB_ICONWARNING, log));
  ASSERT_TRUE(showMessage("t", "i", MB_OK));
  // The explicit length keeps the zero character; built from the bare literal, the view would end
  // after "a".
  auto bad = showMessage("t", std::string_view("a\0b", 3), MB_ICONERROR, log);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[warning] t\nw\n[message] t\ni\n");
  ASSERT_FALSE(bad);
  // One entry from three calls: the second passed no logger and the third was refused before
  // logging.
  ASSERT_EQ(log->Lines().size(), 1u);
  EXPECT_NE(log->Lines()[0].find("level=WARN"), std::string::npos);
}

}  // namespace
}  // namespace velmora::desktop
