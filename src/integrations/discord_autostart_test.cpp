/*
 * Checks the autostart command line and the Discord settings lookup against fixed expectations,
 * most of them as tables of rows. The form rows compare whole lines, the presence rows cover the
 * rule for one argument, and the last test reads a settings map. A failing row reports its name or
 * its value as JSON.
 */
#include "integrations/discord_autostart.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace velmora::integrations {
namespace {

using base::List;
using base::Map;
using base::Number;
using base::Value;

// The wait rows fix the border between the forms: 0, false and blank text give the short line
// although the other three arguments are given, while 0.5 gives the long one. In the last row CR
// and LF turn into two spaces, so a message cannot break the command line in two.
TEST(AutostartCommand, Forms) {
  struct Case {
    std::string name;
    Value channel, teams, size, wait;
    bool keep;
    Value message;
    std::string want;
  } cases[] = {
      {"empty body", nullptr, nullptr, nullptr, nullptr, false, nullptr,
       R"(!schedule_autostart "ABC123" false)"},
      {"long form", "main", Number{"2"}, Number{"3"}, Number{"60"}, true, nullptr,
       R"(!schedule_autostart "main" 2 3 60 "ABC123" "" true)"},
      {"texts unquoted", "main", "2-4", "3", "60", false, "gl hf",
       R"(!schedule_autostart "main" 2-4 3 60 "ABC123" "gl hf" false)"},
      {"wait 0 gives short form", "main", Number{"2"}, Number{"3"}, Number{"0"}, false, nullptr,
       R"(!schedule_autostart "ABC123" false)"},
      {"wait false gives short form", "main", Number{"2"}, Number{"3"}, false, true, nullptr,
       R"(!schedule_autostart "ABC123" true)"},
      {"wait empty text gives short form", "main", Number{"2"}, Number{"3"}, " ", false, nullptr,
       R"(!schedule_autostart "ABC123" false)"},
      {"wait fraction counts as given", "main", Number{"2"}, Number{"3"}, Number{"0.5"}, false, nullptr,
       R"(!schedule_autostart "main" 2 3 0.5 "ABC123" "" false)"},
      {"line break and quote", "ch\"1", Number{"2"}, Number{"3"}, true, false, "a\r\nb\"c\\",
       R"(!schedule_autostart "ch\"1" 2 3 true "ABC123" "a  b\"c\\" false)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatAutostartCommand(c.channel, c.teams, c.size, c.wait, c.keep, "ABC123", c.message), c.want)
        << c.name;
}

// Zero counts as absent in text, Number, integer and double form, and text is judged after
// trimming, so " 7 " is present.
TEST(AutostartCommand, ArgumentPresence) {
  struct Case {
    Value v;
    bool want;
  } cases[] = {
      {nullptr, false},      {"", false},          {"  ", false},        {"0", false},
      {" 7 ", true},         {Number{"0"}, false}, {Number{"1"}, true},  {Number{"1.5"}, true},
      {false, false},        {true, true},         {"main", true},       {Value(int64_t{0}), false},
      {Value(2.0), true},    {Value(0.0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(botArgumentPresent(c.v), c.want) << base::WriteJSON(c.v);
}

// "#Auto" finds the cached "auto" without its "#" and regardless of case.
TEST(DiscordAutostartConfig, ResolvesTheAutostartChannel) {
  Map settings{{"bot_token", " tok "},
               {"channels", Map{{"autostart", "#Auto"}}},
               {"channels_cache", List{Value(Map{{"name", "auto"}, {"id", "123456789012"}})}}};
  auto cfg = discordAutostartConfig(settings);
  EXPECT_EQ(cfg.token, "tok");
  EXPECT_EQ(cfg.channelID, "123456789012");
  EXPECT_EQ(discordAutostartConfig(Map{{"bot_token", "t"}}).channelID, "");
}

}  // namespace
}  // namespace velmora::integrations
