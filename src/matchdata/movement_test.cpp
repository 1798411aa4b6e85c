// The activity stretches of the movement replay data, from death and return events.
#include <gtest/gtest.h>

#include "base/json.h"
#include "matchdata/movement.h"

namespace velmora::matchdata {
namespace {

using base::List;
using base::Map;

Map Event(std::string type, int64_t t, std::string victim) {
  return Map{{"event_type", type}, {"timestamp", t}, {"victim_nucleus_hash", victim}};
}

// Each stretch is written as JSON followed by a space, hence the blank that ends the expected
// texts. at() throws for a hash without a start, which the cases here avoid by asking for p.
std::string Stretches(const ActiveIntervals& all, const std::string& hash) {
  std::string out;
  for (const auto& i : all.at(hash)) out += base::WriteJSON(base::Value(i.ToValue())) + " ";
  return out;
}

// The capital KILL checks that the type's case does not matter. In the eliminated case both events
// share second 150 and the first in the list decides, so end_inclusive stays false. The last case
// mixes a death before the start, another player's death and a time held as text, none of which
// closes the stretch.
TEST(MovementIntervals, DeathsCloseAndReturnsReopen) {
  const ActivityStarts starts{{"p", 100}};
  struct Case {
    std::string name;
    List events;
    std::string want;
  } cases[] = {
      {"open", {}, R"({"end_inclusive":false,"end_timestamp":null,"start_inclusive":true,"start_timestamp":100} )"},
      {"killed",
       {Event("kill", 150, "p"), Event("KILL", 160, "p")},
       R"({"end_inclusive":true,"end_timestamp":150,"start_inclusive":true,"start_timestamp":100} )"},
      {"eliminated",
       {Event("squad_eliminated", 150, "p"), Event("kill", 150, "p")},
       R"({"end_inclusive":false,"end_timestamp":150,"start_inclusive":true,"start_timestamp":100} )"},
      {"respawned",
       {Event("kill", 150, "p"), Event("respawn", 200, "p"), Event("revive", 210, "p")},
       R"({"end_inclusive":true,"end_timestamp":150,"start_inclusive":true,"start_timestamp":100} )"
       R"({"end_inclusive":false,"end_timestamp":null,"start_inclusive":false,"start_timestamp":200} )"},
      {"before the start, others and no time",
       {Event("kill", 99, "p"), Event("kill", 120, "q"), Map{{"event_type", "kill"}, {"timestamp", "130"},
                                                             {"victim_nucleus_hash", "p"}}},
       R"({"end_inclusive":false,"end_timestamp":null,"start_inclusive":true,"start_timestamp":100} )"},
  };
  for (const auto& c : cases) EXPECT_EQ(Stretches(buildActiveIntervals(starts, c.events), "p"), c.want) << c.name;
}

TEST(MovementIntervals, SamplesTakeTheirStretchIndex) {
  const ActivityStarts starts{{"p", 100}};
  auto intervals = buildActiveIntervals(starts, List{Event("kill", 150, "p"), Event("revive", 200, "p")});
  List positions;
  // The times sit on and beside each bound: 99 is before the start, 151 falls between the kill and
  // the revive, and 200 is the second of the revive itself, which does not count.
  for (int64_t t : {99, 100, 150, 151, 200, 201})
    positions.emplace_back(Map{{"nucleus_hash", "p"}, {"timestamp", t}});
  // A hash without stretches, so its sample is dropped although 120 would fit the stretch of p.
  positions.emplace_back(Map{{"nucleus_hash", "nobody"}, {"timestamp", int64_t{120}}});
  std::string got;
  for (const auto& row : filterMovementPositionsByActivity(positions, intervals))
    got += std::to_string(row["timestamp"].AsInt()) + "/" + std::to_string(row["movement_segment"].AsInt()) + " ";
  EXPECT_EQ(got, "100/0 150/0 201/1 ");

  // No kept sample and no end: the timeline never runs backwards.
  EXPECT_EQ(base::WriteJSON(base::Value(movementTimeline(Map{{"start_timestamp", int64_t{5}}, {"end_timestamp", int64_t{0}}},
                                                         List{}, starts))),
            R"({"duration_seconds":0,"end_timestamp":100,"start_timestamp":100})");
}

}  // namespace
}  // namespace velmora::matchdata
