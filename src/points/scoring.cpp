/*
 * Turns the stored rows of one match into sorted per-player point results, and writes such results
 * as JSON. CalculateRowsChecked drives the work: it checks the counters, numbers the player
 * hashes, folds the combat events into a Summary, scores the players one by one, then adds weapon,
 * item and placement points, applies the caps and totals up. Players must be indexed before the
 * events are summarised, because the event rules ask for a hash's team. One Arith is passed
 * through the arithmetic steps and keeps the first overflow, which turns the whole call into an
 * error at the end.
 */
#include "points/scoring.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/convert.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "points/exact.h"

namespace velmora::points {

namespace {

using base::Value;

// The result is a view and the maps below keep such views as keys, so the text passed in must
// outlive them.
std::string_view normalizeNameView(std::string_view name) { return itemfilter::CleanView(name); }

// Transparent hashing so string_view keys find std::string ones without copies.
struct SvHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// The keys are not owned. Those of a Summary point into the player and combat rows, so the rows
// must stay unchanged and in place while it is used.
template <class V>
using ViewMap = std::unordered_map<std::string_view, V, SvHash, std::equal_to<>>;
using exact::BigZ;
using exact::Decimal;
using exact::I128;

// The text that Arith records first is appended to the ErrInvalidScoringData message that the
// caller receives.
constexpr const char* kAddOverflow = "integer addition overflow";
constexpr const char* kMulOverflow = "integer multiplication overflow";
constexpr const char* kOutsideInt64 = "rational result outside int64";

// The overflow state of one call: the first failure wins, and the failed step yields 0
// so the computation can run to its end.
struct Arith {
  // Null while no step has failed. It points at a constant text, so copying an Arith, as runExact
  // does, needs no ownership.
  const char* err = nullptr;

  int64_t fail(const char* msg) {
    if (!err) err = msg;
    return 0;
  }
  // The check is made on the running sum, so the order of the items matters: INT64_MAX, 1, -1
  // fails at the second item although the full sum would fit.
  int64_t add(std::initializer_list<int64_t> items) {
    int64_t sum = 0;
    for (int64_t item : items)
      if (__builtin_add_overflow(sum, item, &sum)) return fail(kAddOverflow);
    return sum;
  }
  int64_t add(const std::vector<int64_t>& items) {
    int64_t sum = 0;
    for (int64_t item : items)
      if (__builtin_add_overflow(sum, item, &sum)) return fail(kAddOverflow);
    return sum;
  }
  int64_t add(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return fail(kAddOverflow);
    return sum;
  }
  int64_t mul(int64_t a, int64_t b) {
    int64_t p;
    if (a == 0 || b == 0) return 0;
    if (__builtin_mul_overflow(a, b, &p)) return fail(kMulOverflow);
    return p;
  }
  // Narrows a result of either exact integer type, I128 or BigZ. A value that does not fit is
  // recorded as a failure and gives 0, like the other steps.
  template <class Z>
  int64_t integer(const Z& z) {
    auto v = z.ToInt64();
    if (!v) return fail(kOutsideInt64);
    return *v;
  }
};

// Runs an exact computation on the fast checked 128-bit type, and again on BIGNUM when
// that overflowed. `fn` receives the integer type as a tag and an Arith to record into.
template <class Fn>
auto runExact(Arith& arith, Fn&& fn) {
  // The fast run records into a copy, so a failure it noted from overflowed 128-bit values can be
  // thrown away. Since fn may run twice, it must have no effects besides its return value and the
  // Arith it is given, and both runs must return the same type.
  Arith local = arith;
  // The overflow mark is kept by the I128 type and not by a value, so a mark left by earlier work
  // would force the slow run here.
  I128::ResetOverflow();
  auto fast = fn(I128{}, local);
  if (!I128::Overflowed()) {
    arith = local;
    return fast;
  }
  // Starts again from the caller's state, which still holds a failure from before this computation
  // but none from the fast run.
  local = arith;
  auto slow = fn(BigZ{}, local);
  arith = local;
  return slow;
}

bool isCounterValid(int64_t v) { return v >= 0 && v <= kMaxCounter; }

// Returns an optional so that validateScoringRows can hand the result on directly, where an empty
// optional means that the rows passed.
std::optional<base::Error> counterError(const std::string& label, int64_t value) {
  return base::Error(ErrInvalidScoringData,
                     fmt::format("{}: {} counter {} must be between 0 and {}", ErrInvalidScoringData.text, label, value,
                                 kMaxCounter));
}

// Stops at the first bad counter, looking at players, weapons, items and combat rows in that
// order. The kill, damage and cap steps rely on counters that are not negative. Timestamps,
// placements, ring stages and team ids are not checked here, so the later steps test those
// themselves.
std::optional<base::Error> validateScoringRows(const std::vector<PlayerRow>& players,
                                               const std::vector<WeaponRow>& weapons,
                                               const std::vector<ItemRow>& items,
                                               const std::vector<CombatRow>& combat) {
  for (const auto& p : players)
    for (int64_t v : {p.Kills, p.Deaths, p.Knockdowns, p.TimesKnocked, p.Assists, p.Damage, p.Revives, p.Respawns})
      if (!isCounterValid(v)) return counterError("player " + p.NucleusHash, v);
  for (const auto& w : weapons)
    for (int64_t v : {w.Kills, w.Knocks})
      if (!isCounterValid(v)) return counterError("weapon " + w.Weapon, v);
  for (const auto& it : items)
    if (!isCounterValid(it.TotalUsed)) return counterError("item " + it.Item, it.TotalUsed);
  for (const auto& c : combat)
    if (!isCounterValid(c.Damage)) return counterError("combat damage", c.Damage);
  return std::nullopt;
}

// asInt: one loose value as int64 (fractions truncated toward zero, saturating).
int64_t asInt(const Value* v) {
  // A missing value counts as 0, and so does one whose type or text gives no number. A text of
  // "2.9" gives 2.
  if (!v) return 0;
  switch (v->type()) {
    case Value::Type::Int: return v->AsInt();
    case Value::Type::Uint: return v->AsUint() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v->AsUint());
    case Value::Type::Double: return base::SaturateToInt64(v->AsDouble());
    case Value::Type::Number: {
      // The integer parse comes first because a double cannot hold every int64: 9007199254740993
      // would come back as 9007199254740992. Texts with a fraction or an exponent, or beyond
      // int64, are left to the double parse.
      if (auto i = base::ParseInt64(v->AsNumber().text)) return *i;
      auto d = base::parseFloat(v->AsNumber().text);
      return d ? base::SaturateToInt64(*d) : 0;
    }
    case Value::Type::Text: {
      auto d = base::parseFloat(v->AsText());
      return d ? base::SaturateToInt64(*d) : 0;
    }
    default: return 0;
  }
}

// configInt: a point value of a table entry.
int64_t configInt(const Value& entry, std::string_view key, bool fallback) {
  // A table entry is either a map or a bare value. With fallback set, a map without the key gives
  // its "points" member and a bare value is taken as it is; without fallback both give 0. A weapon
  // entry of just 5 therefore means a kill bonus of 5 and a knockdown bonus of 0. A key that is
  // present but unreadable gives 0 and does not fall back.
  if (const base::Map* m = entry.IfMap()) {
    if (auto it = m->find(key); it != m->end()) return asInt(&it->second);
    if (fallback) {
      auto it = m->find("points");
      return it != m->end() ? asInt(&it->second) : 0;
    }
    return 0;
  }
  return fallback ? asInt(&entry) : 0;
}

// normalizedLookup: normalised name -> entry; an exact key (no level mark) wins over a
// suffixed one, and among keys of one kind the first in byte order wins.
ViewMap<const Value*> normalizedLookup(const base::Map& table) {
  // Keys are views into the table, which outlives the lookup.
  ViewMap<std::pair<const Value*, bool>> found;
  for (const auto& [key, entry] : table) {
    // Keys that begin with an underscore are not names to score. They are skipped before
    // normalisation, so they cannot take the place of a real entry.
    if (!key.empty() && key[0] == '_') continue;
    if (entry.IsNull()) continue;
    std::string_view norm = normalizeNameView(key);
    if (norm.empty()) continue;
    // A key is exact when trimming the blanks around it already gives the normalised name, so that
    // normalising removed nothing else.
    bool exactKey = base::TrimSpace(key) == norm;
    // The held entry is replaced just when the new key is exact and the held one is not. Two exact
    // keys, or two suffixed ones, leave the earlier one in place.
    auto it = found.find(norm);
    if (it == found.end())
      found.emplace(norm, std::make_pair(&entry, exactKey));
    else if (exactKey && !it->second.second)
      it->second = {&entry, true};
  }
  ViewMap<const Value*> out;
  out.reserve(found.size());
  for (auto& [k, v] : found) out.emplace(k, v.first);
  return out;
}

// The number a ring multiplier entry holds, or nullopt when it gives 1.
std::optional<double> multiplierValue(const Value& v) {
  // paramsOf leaves a nullopt entry out of the stage table, so its stage scores at 1. That differs
  // from an entry of 0, which is a usable number and wipes out the stage's points. Infinities and
  // NaN must not pass, because the exact decimal conversion needs a finite number.
  switch (v.type()) {
    case Value::Type::Double:
      if (std::isfinite(v.AsDouble())) return v.AsDouble();
      return std::nullopt;
    case Value::Type::Int: return static_cast<double>(v.AsInt());
    case Value::Type::Uint: return static_cast<double>(v.AsUint());
    case Value::Type::Text:
    case Value::Type::Number: {
      auto d = base::parseFloat(v.IsText() ? v.AsText() : v.AsNumber().text);
      if (d && std::isfinite(*d)) return d;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// The effective parameters of one call (the switched-off document when disabled).
struct Params {
  // Kept apart from the zeroed settings because totalOf asks it before raising a total to the
  // minimum.
  bool enabled = true;
  BasicSettings basic;
  PenaltySettings pen;
  points::Limits limits;
  bool ring = false;
  std::unordered_map<int64_t, Decimal> ringByStage;  // stages with a usable entry
  bool weaponPoints = false;
  bool itemPoints = false;
  bool placement = false;

  // Decimal{1, 0} stands for 1 × 10^0. It is the answer when ring multipliers are off and for a
  // stage without a usable entry, so callers need no special case.
  Decimal multiplier(int64_t stage) const {
    if (!ring) return Decimal{1, 0};
    auto it = ringByStage.find(stage);
    return it == ringByStage.end() ? Decimal{1, 0} : it->second;
  }
};

Params paramsOf(const Settings& s) {
  Params p;
  p.enabled = s.Enabled;
  // Returns before the ring, weapon, item and placement switches are read, so those keep their
  // false defaults. Players still come back with identity and stats.
  if (!s.Enabled) {
    p.basic = BasicSettings{0, 0, 0, 1, 0, 0, 0};
    p.pen = PenaltySettings{0, 0, 0, 0, 0, 0};
    p.limits = points::Limits{};
    for (CountLimit* l : {&p.limits.TeamKillLimit, &p.limits.PlayerKillLimit, &p.limits.AssistLimit,
                          &p.limits.DamageLimit})
      *l = CountLimit{};
    p.limits.MinTotalPoints.reset();
    return p;
  }
  p.basic = s.Basic;
  p.pen = s.Penalties;
  p.limits = s.Limits;
  p.ring = s.RingMultipliers.Enabled;
  if (p.ring) {
    for (const auto& [key, v] : s.RingMultipliers.Multipliers) {
      auto stage = base::ParseInt64(key);
      // Only the plain spelling of a number is accepted: "2" counts while "02" is skipped. Two
      // keys can therefore not name the same stage, and the order of the table does not decide the
      // result.
      if (!stage || std::to_string(*stage) != key) continue;
      if (auto m = multiplierValue(v)) p.ringByStage[*stage] = exact::decimalRatio(*m);
    }
  }
  p.weaponPoints = s.WeaponPoints.Enabled;
  p.itemPoints = s.ItemPoints.Enabled;
  p.placement = s.PlacementPoints.Enabled;
  return p;
}

// ringPoints: base × multiplier, exactly, truncated toward zero.
int64_t ringPoints(Arith& arith, int64_t base, const Decimal& m) {
  // |base × digits| < 2^63 × 10^17 fits in 128 bits.
  I128 product = I128(base) * I128(m.digits);
  if (m.exp >= 0) {
    // 10^38 is the largest power of ten that fits in a signed 128-bit integer. Above it a product
    // that is not 0 is certainly outside int64, while a zero product stays 0 and is no error.
    if (m.exp > 38) return base == 0 || m.digits == 0 ? 0 : arith.fail(kOutsideInt64);
    // Clears a mark left by earlier 128-bit work, so that the test after the scaling speaks of
    // this multiplication alone.
    I128::ResetOverflow();
    I128 scaled = product * I128::Pow10(m.exp);
    if (I128::Overflowed()) return arith.fail(kOutsideInt64);
    return arith.integer(scaled);
  }
  if (-m.exp > 38) return 0;  // |product| < 10^37: the quotient truncates to 0
  // With the multiplier 1.5 held as 15 × 10^-1, a base of 3 gives 45 / 10 = 4, and a base of -3
  // gives -4.
  return arith.integer(product / I128::Pow10(-m.exp));
}

// calculateDamagePoints: Σ amount × multiplier, ÷ damage_per_point × damage_multiplier,
// exactly, truncated toward zero.
int64_t calculateDamagePoints(Arith& arith, const std::vector<std::pair<Decimal, int64_t>>& amounts,
                              double perPoint, double multiplier) {
  // Written as a negated comparison so that a NaN is turned away along with 0 and negative values.
  // Such settings give 0 points and no error.
  if (!(perPoint > 0) || !std::isfinite(perPoint) || !std::isfinite(multiplier)) return 0;
  Decimal pp = exact::decimalRatio(perPoint);
  Decimal dm = exact::decimalRatio(multiplier);
  if (dm.digits == 0 || amounts.empty()) return 0;
  int32_t base = 0;
  // Finds the smallest exponent among the multipliers, or 0 when none is negative. Scaled to this
  // common power of ten, the products are whole numbers and can be summed exactly.
  for (const auto& [m, a] : amounts) base = std::min(base, m.exp);
  return runExact(arith, [&](auto tag, Arith& local) -> int64_t {
    using Z = decltype(tag);
    Z sum(0);
    // The stages are summed before the one division, so fractions of several stages can add up to
    // a point. With 100 damage per point, 250 damage at 1 and 101 at 1.5 give 2500 + 1515 = 4015
    // tenths, which is 4 points; truncating per stage would give 2 + 1 = 3.
    for (const auto& [m, a] : amounts) sum = sum + Z(a) * exact::ScaleDecimal<Z>(m, base);
    // value = sum × 10^base × dm.digits × 10^dm.exp / (pp.digits × 10^pp.exp)
    Z num = sum * Z(dm.digits);
    Z den(pp.digits);
    // Collects the powers of ten into one exponent. A negative one is moved to the denominator, so
    // both sides stay whole numbers and nothing is lost before the final division.
    int64_t k = int64_t{base} + dm.exp - pp.exp;
    if (k >= 0)
      num = num * Z::Pow10(static_cast<int>(k));
    else
      den = den * Z::Pow10(static_cast<int>(-k));
    return local.integer(num / den);
  });
}

// roundRatioToEven of points × max / count for the assist and damage caps.
int64_t applyCap(Arith& arith, int64_t points, int64_t count, int64_t max) {
  // Nothing is cut when the count is within the maximum. The test for a count below 1 also keeps
  // the division below from dividing by 0.
  if (count < 1 || max >= count) return points;
  // points × max fits in 128 bits for any int64 operands.
  return arith.integer(exact::RoundHalfEven(I128(points) * I128(max), I128(count)));
}

// What the events say about one nucleus hash. The plain counts rise by one per event, while the
// three ring fields hold points with the stage multiplier already applied and are added through
// Arith.
struct HashSummary {
  int64_t selfDamage = 0, teamDamage = 0, suicides = 0;
  int64_t kills = 0, deaths = 0, knockdowns = 0, timesKnocked = 0, assists = 0;
  std::vector<std::pair<int64_t, int64_t>> damageByStage;  // ring stage -> damage, few stages
  int64_t ringKill = 0, ringAssist = 0, ringKnock = 0;
  ViewMap<int64_t> weaponKills;          // normalised weapon name -> counted kills
  ViewMap<int64_t> postElimWeaponKills;  // normalised weapon name -> kills after elimination

  // The reference lasts until the next call on the same object, since adding a stage may move the
  // vector's storage.
  int64_t& damageAt(int64_t stage) {
    for (auto& [s, d] : damageByStage)
      if (s == stage) return d;
    damageByStage.emplace_back(stage, 0);
    return damageByStage.back().second;
  }
};

// The event summary. Nucleus hashes are numbered once (player rows first, then any
// other hash the events name) so the per-event work is index based.
struct Summary {
  // A flag is set by the first event of its kind, even one that is credited to nobody. It applies
  // to the whole match: once there is a kill event, a player without one has 0 kills, whatever the
  // player row says.
  bool killEvents = false, knockdownEvents = false, assistEvents = false, damageEvents = false;
  ViewMap<int32_t> index;       // nucleus hash -> slot
  std::vector<int64_t> teamOf;  // slot -> team (0 for hashes no player row names)
  std::vector<HashSummary> byHash;
  // Holds just teams above 0 with an elimination time above 0, so a missing entry means that no
  // usable elimination is known for the team.
  std::unordered_map<int64_t, int64_t> eliminatedAt;  // team -> earliest elimination

  // Adding a hash grows teamOf and byHash together, which keeps a slot valid as an index into
  // both. The growth may move byHash, so a HashSummary reference must not be kept across a call
  // with a hash that might be new.
  int32_t slot(std::string_view h) {
    auto [it, inserted] = index.emplace(h, static_cast<int32_t>(teamOf.size()));
    if (inserted) {
      teamOf.push_back(0);
      byHash.emplace_back();
    }
    return it->second;
  }
  // Looks up without adding, so it is usable on a const Summary and leaves references into byHash
  // valid. -1 means that neither a player row nor a counted event has named the hash.
  int32_t find(std::string_view h) const {
    auto it = index.find(h);
    return it == index.end() ? -1 : it->second;
  }
  int64_t team(std::string_view h) const {
    int32_t i = find(h);
    return i < 0 ? 0 : teamOf[static_cast<size_t>(i)];
  }
};

// Rows of kind Other are passed over by both loops of summarize and score nothing.
enum class EventKind { Kill, Knockdown, Assist, Damage, SquadEliminated, Other };

// Fixed-size comparisons the compiler inlines: this runs twice for every combat row.
EventKind eventKind(const std::string& t) {
  auto is = [&](std::string_view lit) { return t.size() == lit.size() && std::memcmp(t.data(), lit.data(), lit.size()) == 0; };
  // The length picks the few texts that could match, and that also keeps memcmp within both
  // strings. The comparison is case-sensitive, so "Kill" gives Other.
  switch (t.size()) {
    case 4: return is("kill") ? EventKind::Kill : EventKind::Other;
    case 6: return is("damage") ? EventKind::Damage : (is("assist") ? EventKind::Assist : EventKind::Other);
    case 9: return is("knockdown") ? EventKind::Knockdown : EventKind::Other;
    case 16: return is("squad_eliminated") ? EventKind::SquadEliminated : EventKind::Other;
    default: return EventKind::Other;
  }
}

void summarize(Summary& s, Arith& arith, const std::vector<CombatRow>& combat, const Params& params) {
  // Runs parallel to combat, so that the two loops below share one classification of the rows.
  std::vector<EventKind> kinds;
  kinds.reserve(combat.size());
  for (const auto& c : combat) kinds.push_back(eventKind(c.EventType));
  // The elimination times are gathered in a loop of their own because a kill may stand in the list
  // before the elimination it has to be compared with.
  for (size_t i = 0; i < combat.size(); ++i) {
    const CombatRow& c = combat[i];
    if (kinds[i] != EventKind::SquadEliminated || c.Timestamp <= 0) continue;
    int64_t t = s.team(c.VictimHash);
    // Team 0 is also the answer for an unknown hash, so recording it would tie unrelated players
    // to one elimination time.
    if (t <= 0) continue;
    auto [it, inserted] = s.eliminatedAt.emplace(t, c.Timestamp);
    // Several rows may report members of the same team. The earliest time is kept, whatever order
    // the rows come in.
    if (!inserted && c.Timestamp < it->second) it->second = c.Timestamp;
  }
  // Adds the hash when it is new. The next call may then move byHash, which is why the branches
  // below fetch a reference again instead of holding one across calls.
  auto at = [&](std::string_view h) -> HashSummary& { return s.byHash[static_cast<size_t>(s.slot(h))]; };
  for (size_t i = 0; i < combat.size(); ++i) {
    const CombatRow& c = combat[i];
    const EventKind kind = kinds[i];
    if (kind == EventKind::Kill) {
      s.killEvents = true;
      // An event that names who it was awarded to credits that hash; the attacker is the fallback.
      const std::string& credited = c.AwardedToHash.empty() ? c.AttackerHash : c.AwardedToHash;
      // A kill credited to nobody, or to the victim, is a suicide of the victim. It leaves the
      // loop before the death count, so it is charged by the suicide penalty and not by the death
      // penalty.
      if (credited.empty() || credited == c.VictimHash) {
        if (!c.VictimHash.empty()) at(c.VictimHash).suicides++;
        continue;
      }
      std::string_view weapon = normalizeNameView(c.Weapon);
      bool postElim = false;
      // A kill without a time cannot be compared with an elimination, so it is counted as a normal
      // kill.
      if (c.Timestamp > 0) {
        auto it = s.eliminatedAt.find(s.team(credited));
        postElim = it != s.eliminatedAt.end() && killAfterSquadEliminated(c.Timestamp, it->second);
      }
      // The victim's death still counts, but the credited player gets no kill and no ring points.
      // The weapon is noted apart so that addWeaponBonus can tell that the weapon row's kill
      // counter includes such kills.
      if (postElim) {
        if (!c.VictimHash.empty()) at(c.VictimHash).deaths++;
        if (!weapon.empty()) at(credited).postElimWeaponKills[weapon]++;
        continue;
      }
      {
        // The block ends the life of the reference before the victim's lookup below, which may
        // move byHash.
        HashSummary& k = at(credited);
        k.kills++;
        if (!weapon.empty()) k.weaponKills[weapon]++;
      }
      if (!c.VictimHash.empty()) at(c.VictimHash).deaths++;
      if (params.ring) {
        // Ring points are truncated per event. Three kills worth 1 point at a multiplier of 1.5
        // give 1 + 1 + 1 = 3, not 4. The result is worked out before the reference is fetched.
        int64_t pts = ringPoints(arith, params.basic.Kill, params.multiplier(c.RingStage));
        HashSummary& k = at(credited);
        k.ringKill = arith.add(k.ringKill, pts);
      }
    } else if (kind == EventKind::Knockdown) {
      s.knockdownEvents = true;
      // A knockdown without an attacker, or by the victim's own hand, counts for neither side, so
      // timesKnocked does not rise either.
      if (c.AttackerHash.empty() || c.AttackerHash == c.VictimHash) continue;
      {
        HashSummary& a = at(c.AttackerHash);
        a.knockdowns++;
      }
      if (!c.VictimHash.empty()) at(c.VictimHash).timesKnocked++;
      if (params.ring) {
        int64_t pts = ringPoints(arith, params.basic.Knockdown, params.multiplier(c.RingStage));
        HashSummary& a = at(c.AttackerHash);
        a.ringKnock = arith.add(a.ringKnock, pts);
      }
    } else if (kind == EventKind::Assist) {
      s.assistEvents = true;
      if (c.AttackerHash.empty()) continue;
      HashSummary& a = at(c.AttackerHash);
      a.assists++;
      if (params.ring)
        a.ringAssist = arith.add(a.ringAssist, ringPoints(arith, params.basic.Assist, params.multiplier(c.RingStage)));
    } else if (kind == EventKind::Damage) {
      s.damageEvents = true;
      if (c.AttackerHash.empty()) continue;
      // An index is kept here instead of a reference, and the slot is created before its team is
      // read. An attacker that no player row names has team 0.
      size_t ai = static_cast<size_t>(s.slot(c.AttackerHash));
      int64_t attackerTeam = s.teamOf[ai];
      bool victimKnown = !c.VictimHash.empty();
      bool selfDamage = victimKnown && c.VictimHash == c.AttackerHash;
      // Team damage needs both hashes to share a team number above 1. Hits between members of team
      // 0 or team 1 go on to the normal damage below, as does damage without a victim hash.
      bool teamDamage = victimKnown && !selfDamage && attackerTeam > 1 && attackerTeam == s.team(c.VictimHash);
      HashSummary& a = s.byHash[ai];
      if (selfDamage) {
        // Self damage and team damage count events, not amounts, so the penalty is charged per hit
        // and the damage earns no points.
        a.selfDamage++;
      } else if (teamDamage) {
        a.teamDamage++;
      } else {
        int64_t& slot = a.damageAt(c.RingStage);
        slot = arith.add(slot, c.Damage);
      }
    }
  }
  for (auto& h : s.byHash) std::sort(h.damageByStage.begin(), h.damageByStage.end());
}

// The result under construction and the raw counts that the caps compare with. The points in the
// result are uncapped until applyKillCaps and applyCountCaps have run, and both need the counts
// unchanged.
struct Working {
  points::Result result;
  int64_t killsForPoints = 0;
  int64_t assistsForCap = 0;
  int64_t damageForCap = 0;
};

// applyKillCaps for one team group. Each member's factor is the smaller of the team cap
// (team max / team kills) and the player cap (player max / own kills). Rounding rule:
// each member's capped kill points (kill points x factor) are rounded half to even on
// their own; then, under a team cap only, when the sum of those rounded points lies
// further from zero than the team's exact capped total rounded half to even, the
// difference is given back one point at a time, starting with the member whose own
// rounding moved furthest in that direction (ties: larger nucleus hash, then larger
// match player id).
void applyKillCaps(Arith& arith, std::vector<Working>& records, const std::vector<size_t>& group,
                   const points::Limits& limits) {
  std::vector<int64_t> kills;
  kills.reserve(group.size());
  for (size_t i : group) kills.push_back(records[i].killsForPoints);
  int64_t T = arith.add(kills);
  const CountLimit& team = limits.TeamKillLimit;
  const CountLimit& player = limits.PlayerKillLimit;
  // A maximum equal to the team's kills cuts nothing. T above 0 also makes it a valid denominator
  // for the factors.
  bool teamCap = team.Enabled && T > 0 && team.MaxKills < T;

  // Each member's factor as num / den (den > 0).
  struct Factor {
    int64_t num = 1, den = 1;
  };
  std::vector<Factor> factors(group.size());
  bool anyCap = teamCap;
  for (size_t j = 0; j < group.size(); ++j) {
    Factor f = teamCap ? Factor{team.MaxKills, T} : Factor{1, 1};
    int64_t k = records[group[j]].killsForPoints;
    // With a team maximum of 6 for 10 kills and a player maximum of 4 for that member's 8 kills, 4
    // × 10 = 40 is less than 6 × 8 = 48, so the member's factor becomes 4/8 instead of 6/10.
    if (player.Enabled && k > 0 && player.MaxKills < k) {
      // min(f, max/k), compared by cross products (128 bits hold any int64 product).
      if (I128(player.MaxKills) * I128(f.den) < I128(f.num) * I128(k)) f = Factor{player.MaxKills, k};
      anyCap = true;
    }
    factors[j] = f;
  }
  if (!anyCap) {
    // Every factor is 1: the points stay, only the rounded total is checked.
    std::vector<int64_t> pts;
    for (size_t i : group) pts.push_back(records[i].result.Breakdown.KillPoints);
    arith.add(pts);
    return;
  }

  struct Outcome {
    std::vector<int64_t> points;
  };
  Outcome out = runExact(arith, [&](auto tag, Arith& local) -> Outcome {
    using Z = decltype(tag);
    using RQ = exact::Q<Z>;
    size_t n = group.size();
    Outcome o;
    o.points.resize(n);
    std::vector<RQ> errors;
    errors.reserve(n);
    RQ X{Z(0), Z(1)};
    std::vector<int64_t> rounded(n);
    for (size_t j = 0; j < n; ++j) {
      int64_t kp = records[group[j]].result.Breakdown.KillPoints;
      RQ exactValue{Z(kp) * Z(factors[j].num), Z(factors[j].den)};
      rounded[j] = local.integer(exact::RoundHalfEven(exactValue.n, exactValue.d));
      // The error is the rounded value minus the exact one, kept as a fraction. It is positive for
      // a member who was rounded up, and it later decides who gives a point back.
      errors.push_back(RQ{Z(rounded[j]) * exactValue.d - exactValue.n, exactValue.d});
      X = exact::Add(X, exactValue);
    }
    int64_t R = local.add(rounded);
    o.points = rounded;
    // Player caps alone set no team total to meet, so each member's own rounding stands.
    if (!teamCap) return o;
    int64_t roundedX = local.integer(exact::RoundHalfEven(X.n, X.d));
    // The surplus of the rounded points over the rounded exact total. Three members with 10 points
    // each and a team cap of 2 out of 3 kills get 6.67 each, rounded to 7. The sum is 21 against
    // 20, so G is 1 and the member with the largest hash drops to 6.
    int64_t G = local.integer(Z(R) - Z(roundedX));
    int xs = X.n.Sign();
    // The sign of the exact total matters because a negative kill value makes the points negative.
    // When the rounded sum lies closer to zero than the total, the shortfall is left as it is.
    if (G == 0 || (xs > 0 && G < 0) || (xs < 0 && G > 0)) return o;
    std::vector<size_t> order(n);
    for (size_t j = 0; j < n; ++j) order[j] = j;
    // Sorts indexes, not records, so group and factors stay aligned. For a positive G the members
    // rounded up the furthest come first, for a negative G those rounded down the furthest. The
    // ties make the choice independent of the row order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      int c = exact::Compare(errors[a], errors[b]);
      if (c != 0) return G > 0 ? c > 0 : c < 0;
      const auto& ra = records[group[a]].result;
      const auto& rb = records[group[b]].result;
      if (ra.NucleusHash != rb.NucleusHash) return ra.NucleusHash > rb.NucleusHash;
      return ra.MatchPlayerID > rb.MatchPlayerID;
    });
    // Rounding moves a member by at most half a point, and the total likewise, so G is at most (n
    // + 1) / 2 in size. One pass with one point per member is therefore enough.
    for (size_t j : order) {
      if (G == 0) break;
      if (G > 0) {
        o.points[j] = local.add(o.points[j], -1);
        --G;
      } else {
        o.points[j] = local.add(o.points[j], 1);
        ++G;
      }
    }
    return o;
  });
  // Written back after the exact run has ended, because the computation reads KillPoints and may
  // be run a second time.
  for (size_t j = 0; j < group.size(); ++j) records[group[j]].result.Breakdown.KillPoints = out.points[j];
}

bool earlyQuit(const PlayerRow& row, const Summary& s, const std::unordered_map<int64_t, int64_t>& bestPlacement) {
  // Both times must be known and the disconnect must come before the row's end; otherwise it is no
  // early quit.
  if (!(row.EndTimestamp > 0 && row.DisconnectedAt > 0 && row.DisconnectedAt < row.EndTimestamp)) return false;
  // When the team's elimination is known it decides alone: leaving after it is no early quit, and
  // the placement is not looked at.
  if (auto it = s.eliminatedAt.find(row.TeamID); it != s.eliminatedAt.end()) return row.DisconnectedAt < it->second;
  auto best = bestPlacement.find(row.TeamID);
  // A team placed first has no elimination of its own, so the latest one among the other teams
  // marks the end of the fight. With others eliminated at 100 and 250, leaving at 240 is an early
  // quit and leaving at 260 is not.
  if (!s.eliminatedAt.empty() && best != bestPlacement.end() && best->second == 1) {
    bool any = false;
    int64_t latest = 0;
    for (const auto& [team, at] : s.eliminatedAt) {
      if (team == row.TeamID) continue;
      if (!any || at > latest) latest = at;
      any = true;
    }
    return any && row.DisconnectedAt < latest;
  }
  // Without usable elimination data, a disconnect counts as an early quit when the row has no
  // placement.
  return row.FinalPlacement == 0;
}

// The sums themselves are dropped; the point is the failure that Arith records when one does not
// fit. Positive and negative values are summed apart, so a negative value cannot hide an overflow.
// When this passes, any selection of the results can be added up in any order within int64.
void validateResultSums(Arith& arith, const std::vector<points::Result>& results) {
  auto figures = [](const points::Result& r) {
    const auto& b = r.Breakdown;
    const auto& p = r.Penalties;
    return std::array<int64_t, 17>{r.TotalPoints,    b.KillPoints,    b.AssistPoints,     b.KnockdownPoints,
                                   b.DamagePoints,   b.RevivePoints,  b.RespawnPoints,    b.ItemPoints,
                                   b.WeaponBonusPoints, b.PlacementPoints, p.Death,        p.Knocked,
                                   p.EarlyQuit,      p.SelfDamage,    p.TeamDamage,       p.Suicide,
                                   p.Total};
  };
  std::array<int64_t, 17> pos{}, neg{};
  for (const auto& r : results) {
    auto f = figures(r);
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] >= 0)
        pos[i] = arith.add(pos[i], f[i]);
      else
        neg[i] = arith.add(neg[i], f[i]);
    }
  }
}

// Numbers every player's hash in row order (with its team) and returns each team's best
// final placement (placements of 0 are not counted).
std::unordered_map<int64_t, int64_t> indexPlayers(Summary& summary, const std::vector<PlayerRow>& players) {
  std::unordered_map<int64_t, int64_t> bestPlacement;
  for (const auto& p : players) {
    // A player without a hash gets no slot, though the placement below still counts for the team.
    // When two rows share a hash, the later row sets its team.
    if (!p.NucleusHash.empty()) summary.teamOf[static_cast<size_t>(summary.slot(p.NucleusHash))] = p.TeamID;
    if (p.FinalPlacement > 0) {
      auto [it, inserted] = bestPlacement.emplace(p.TeamID, p.FinalPlacement);
      if (!inserted && p.FinalPlacement < it->second) it->second = p.FinalPlacement;
    }
  }
  return bestPlacement;
}

// Kill, assist and knockdown points of one player: from the events when the match has
// events of that kind, otherwise from the player row's own counters.
void scoreCombat(Arith& arith, Working& w, const PlayerRow& row, const Summary& summary, const HashSummary& hs,
                 const Params& params) {
  Breakdown& b = w.result.Breakdown;
  // A match with kill events ignores the row's counter even for a player whom no kill event names.
  // The same choice is made for knockdowns.
  int64_t kills = summary.killEvents ? hs.kills : row.Kills;
  int64_t knocks = summary.knockdownEvents ? hs.knockdowns : row.Knockdowns;
  w.killsForPoints = kills;
  // With ring multipliers the points come ready from the events, since the row's counter does not
  // say in which stage a kill happened. Without kill events the multiplier cannot apply and the
  // plain product is used.
  b.KillPoints = params.ring && summary.killEvents ? hs.ringKill : arith.mul(kills, params.basic.Kill);
  // Assists differ from kills: their events are used just when ring multipliers are on. Otherwise
  // the row's counter gives both the points and the count for the cap, even when the match has
  // assist events.
  if (params.ring && summary.assistEvents) {
    b.AssistPoints = hs.ringAssist;
    w.assistsForCap = hs.assists;
  } else {
    b.AssistPoints = arith.mul(row.Assists, params.basic.Assist);
    w.assistsForCap = row.Assists;
  }
  b.KnockdownPoints =
      params.ring && summary.knockdownEvents ? hs.ringKnock : arith.mul(knocks, params.basic.Knockdown);
}

// Damage points of one player (per ring stage when the match has damage events) and the
// damage total the damage cap compares against. `amounts` is scratch space reused
// between players.
void scoreDamage(Arith& arith, Working& w, const PlayerRow& row, const Summary& summary, const HashSummary& hs,
                 const Params& params, std::vector<std::pair<Decimal, int64_t>>& amounts) {
  // The vector still holds the previous player's stages, so it must be emptied first.
  amounts.clear();
  if (summary.damageEvents) {
    // A player without damage events in a match that has some ends up with no amounts, and so with
    // 0 points; the row's damage is not used instead.
    for (const auto& [stage, amount] : hs.damageByStage) amounts.emplace_back(params.multiplier(stage), amount);
  } else {
    amounts.emplace_back(Decimal{1, 0}, row.Damage);
  }
  std::vector<int64_t> amountList;
  amountList.reserve(amounts.size());
  for (const auto& a : amounts) amountList.push_back(a.second);
  // The cap works on damage as dealt, before the stage multipliers. Were the multiplied amounts
  // used, a high multiplier could push a player over the cap.
  w.damageForCap = arith.add(amountList);
  w.result.Breakdown.DamagePoints =
      calculateDamagePoints(arith, amounts, params.basic.DamagePerPoint, params.basic.DamageMultiplier);
}

void scorePenalties(Arith& arith, Penalties& pen, const PlayerRow& row, const Summary& summary,
                    const HashSummary& hs, const Params& params,
                    const std::unordered_map<int64_t, int64_t>& bestPlacement) {
  int64_t deaths = summary.killEvents ? hs.deaths : row.Deaths;
  int64_t timesKnocked = summary.knockdownEvents ? hs.timesKnocked : row.TimesKnocked;
  pen.Death = arith.mul(deaths, params.pen.Death);
  pen.Knocked = arith.mul(timesKnocked, params.pen.Knocked);
  // The player rows carry no counters for self damage, team damage or suicide, so these three stay
  // 0 in a match without the matching events.
  pen.SelfDamage = arith.mul(hs.selfDamage, params.pen.SelfDamage);
  pen.TeamDamage = arith.mul(hs.teamDamage, params.pen.TeamDamage);
  pen.Suicide = arith.mul(hs.suicides, params.pen.Suicide);
  pen.EarlyQuit = earlyQuit(row, summary, bestPlacement) ? params.pen.EarlyQuit : 0;
  // totalOf adds this sum instead of subtracting it, so a penalty lowers the score when its
  // setting is negative.
  pen.Total = arith.add({pen.Death, pen.Knocked, pen.EarlyQuit, pen.SelfDamage, pen.TeamDamage, pen.Suicide});
}

// The figures of one player before the team steps: combat, damage, penalties, revives
// and respawns, and the player's identity and stats.
Working scorePlayer(Arith& arith, const PlayerRow& row, const Summary& summary, const HashSummary& hs,
                    const Params& params, const std::unordered_map<int64_t, int64_t>& bestPlacement,
                    std::vector<std::pair<Decimal, int64_t>>& amounts) {
  Working w;
  Result& r = w.result;
  Breakdown& b = r.Breakdown;

  scoreCombat(arith, w, row, summary, hs, params);
  scoreDamage(arith, w, row, summary, hs, params, amounts);
  scorePenalties(arith, r.Penalties, row, summary, hs, params, bestPlacement);

  b.RevivePoints = arith.mul(row.Revives, params.basic.Revive);
  b.RespawnPoints = arith.mul(row.Respawns, params.basic.Respawn);

  r.MatchPlayerID = row.MatchPlayerID;
  r.NucleusHash = row.NucleusHash;
  r.Name = row.Name;
  r.TeamID = row.TeamID;
  r.TeamName = row.TeamName;
  r.FinalPlacement = row.FinalPlacement;
  // The first figure is the kill count used for the points, which may come from the events. The
  // others are the row's own counters, so they can differ from what the penalties and the
  // knockdown points were based on.
  r.Stats = Stats{w.killsForPoints, row.Assists,      row.Knockdowns, row.Damage,
                  row.Deaths,       row.TimesKnocked, row.Revives,    row.Respawns};
  return w;
}

// Records by match player id, and the team groups with their members in first-seen order.
struct Roster {
  // The indexes here are positions in the records vector, so records must keep its order while the
  // roster is used.
  std::unordered_map<int64_t, size_t> byID;
  std::vector<std::pair<int64_t, std::vector<size_t>>> groups;  // team -> members, first-seen order
  std::unordered_map<int64_t, size_t> groupOf;

  void add(const PlayerRow& row, size_t i) {
    // If two rows share a match player id, the later one receives the weapon and item points of
    // that id, though both stay in their team groups.
    byID[row.MatchPlayerID] = i;
    auto [git, fresh] = groupOf.emplace(row.TeamID, groups.size());
    if (fresh) groups.emplace_back(row.TeamID, std::vector<size_t>{});
    groups[git->second].second.push_back(i);
  }
  // Returns null for a weapon or item row whose player is not among the player rows; callers skip
  // such a row.
  Working* recordOf(std::vector<Working>& records, int64_t id) const {
    auto it = byID.find(id);
    return it == byID.end() ? nullptr : &records[it->second];
  }
};

// Weapon bonus: kill and knockdown bonuses of the configured weapons. When a player made
// kills with a weapon after their squad was eliminated, only the counted kills of that
// weapon earn the kill bonus.
void addWeaponBonus(Arith& arith, std::vector<Working>& records, const Roster& roster,
                    const std::vector<WeaponRow>& weapons, const Summary& summary, const Settings& settings) {
  auto lookup = normalizedLookup(settings.WeaponPoints.Weapons);
  for (const auto& wr : weapons) {
    Working* w = roster.recordOf(records, wr.MatchPlayerID);
    if (!w) continue;
    std::string_view name = normalizeNameView(wr.Weapon);
    auto entry = lookup.find(name);
    if (entry == lookup.end()) continue;
    // The weapon row's counter is the rule. It is replaced just when the events show kills with
    // this weapon after the squad's elimination, since the counter would include them.
    int64_t killsForBonus = wr.Kills;
    if (int32_t slot = summary.find(w->result.NucleusHash); slot >= 0) {
      const HashSummary* hs = &summary.byHash[static_cast<size_t>(slot)];
      auto post = hs->postElimWeaponKills.find(name);
      if (post != hs->postElimWeaponKills.end() && post->second > 0) {
        auto counted = hs->weaponKills.find(name);
        // With 3 counted kills and 2 after the elimination, a weapon row of 5 earns the bonus for
        // 3. If no kill with the weapon came before the elimination, the kill bonus is 0.
        killsForBonus = counted == hs->weaponKills.end() ? 0 : counted->second;
      }
    }
    int64_t& wb = w->result.Breakdown.WeaponBonusPoints;
    // Adds to the value already there, because a player usually has several weapon rows. The
    // knockdown bonus uses the row's own counter, without regard to eliminations.
    wb = arith.add({wb, arith.mul(killsForBonus, configInt(*entry->second, "kill_bonus", true)),
                    arith.mul(wr.Knocks, configInt(*entry->second, "knockdown_bonus", false))});
  }
}

// Item points: uses of the configured items that pass the candidate filter.
void addItemPoints(Arith& arith, std::vector<Working>& records, const Roster& roster,
                   const std::vector<ItemRow>& items, const Settings& settings, const ItemCandidate& candidate) {
  auto lookup = normalizedLookup(settings.ItemPoints.Items);
  for (const auto& ir : items) {
    Working* w = roster.recordOf(records, ir.MatchPlayerID);
    if (!w) continue;
    auto entry = lookup.find(normalizeNameView(ir.Item));
    if (entry == lookup.end()) continue;
    // The candidate test is given the item name as stored, while the table lookup uses the
    // normalised one. A null test means the default one.
    bool ok = candidate ? candidate(ir.Item) : itemPointCandidate(ir.Item);
    if (!ok) continue;
    int64_t& ip = w->result.Breakdown.ItemPoints;
    ip = arith.add(ip, arith.mul(ir.TotalUsed, configInt(*entry->second, "points", true)));
  }
}

// Placement points: each team's value for its best placement, split among its members
// in nucleus hash order; the value is floored per member and the remainder goes one
// point each to the first members.
void splitPlacementPoints(std::vector<Working>& records,
                          const std::vector<std::pair<int64_t, std::vector<size_t>>>& groups,
                          const base::Map& table) {
  for (const auto& [team, members] : groups) {
    int64_t P = 0;
    for (size_t i : members) {
      int64_t fp = records[i].result.FinalPlacement;
      // The best placement is the smallest one above 0. A team without any gets no placement
      // points, and the field keeps its earlier value.
      if (fp > 0 && (P == 0 || fp < P)) P = fp;
    }
    if (P == 0) continue;
    auto it = table.find(std::to_string(P));
    int64_t V = it == table.end() ? 0 : asInt(&it->second);
    // Sorts a copy, so that the order of members in the roster stays as it was.
    std::vector<size_t> order = members;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return records[a].result.NucleusHash < records[b].result.NucleusHash;
    });
    __int128 n = static_cast<__int128>(order.size());
    __int128 base = V / n;
    // C++ division truncates toward zero, so a negative value with a remainder needs one less to
    // become the floor. This keeps rest between 0 and n - 1. Among three members, 10 splits into
    // 4, 3, 3 and -10 into -3, -3, -4.
    if (V % n != 0 && V < 0) base -= 1;
    __int128 rest = static_cast<__int128>(V) - base * n;
    for (size_t j = 0; j < order.size(); ++j)
      records[order[j]].result.Breakdown.PlacementPoints =
          static_cast<int64_t>(static_cast<__int128>(j) < rest ? base + 1 : base);
  }
}

// The assist and damage caps of one player.
void applyCountCaps(Arith& arith, Working& w, const points::Limits& limits) {
  Breakdown& b = w.result.Breakdown;
  // Points are cut in proportion to the count, so ring multipliers keep their effect: 8 assists
  // worth 12 points with a maximum of 4 leave 6 points.
  if (limits.AssistLimit.Enabled)
    b.AssistPoints = applyCap(arith, b.AssistPoints, w.assistsForCap, limits.AssistLimit.MaxAssists);
  if (limits.DamageLimit.Enabled)
    b.DamagePoints = applyCap(arith, b.DamagePoints, w.damageForCap, limits.DamageLimit.MaxDamage);
}

// The total of one player: every point figure plus the penalties, raised to the minimum
// total when one is set.
int64_t totalOf(Arith& arith, const Working& w, const Params& params) {
  const Breakdown& b = w.result.Breakdown;
  int64_t total = arith.add({b.KillPoints, b.AssistPoints, b.KnockdownPoints, b.DamagePoints, b.RevivePoints,
                             b.RespawnPoints, b.ItemPoints, b.WeaponBonusPoints, b.PlacementPoints,
                             w.result.Penalties.Total});
  // The minimum is applied after the penalties, so a total of -5 with a minimum of 0 becomes 0.
  // The breakdown and penalties are left alone, so their sum may then lie below the total.
  if (params.enabled && params.limits.MinTotalPoints && *params.limits.MinTotalPoints > total)
    total = *params.limits.MinTotalPoints;
  return total;
}

// Highest total first; equal totals by nucleus hash.
void sortByTotal(std::vector<Result>& results) {
  // Records that agree in both total and hash, such as players without a hash, stay in the order
  // of the player rows.
  std::stable_sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
    if (a.TotalPoints != b.TotalPoints) return a.TotalPoints > b.TotalPoints;
    return a.NucleusHash < b.NucleusHash;
  });
}

}  // namespace

bool itemPointCandidate(std::string_view name) { return itemfilter::DefaultIsCandidate(name); }

base::Result<std::vector<Result>> CalculateRowsChecked(const std::vector<PlayerRow>& players,
                                                       const std::vector<WeaponRow>& weapons,
                                                       const std::vector<ItemRow>& items,
                                                       const std::vector<CombatRow>& combat,
                                                       const Settings& settings, const ItemCandidate& candidate) {
  // A match without players is an empty result and no error. This comes before the validation, so
  // the other rows are not even looked at.
  if (players.empty()) return std::vector<Result>{};
  if (auto err = validateScoringRows(players, weapons, items, combat)) return std::unexpected(*err);

  const Params params = paramsOf(settings);
  Arith arith;

  Summary summary;
  // Must come before summarize. Without the teams recorded here, eliminations would be ignored and
  // team damage would pass as normal damage.
  const std::unordered_map<int64_t, int64_t> bestPlacement = indexPlayers(summary, players);

  summarize(summary, arith, combat, params);

  std::vector<Working> records;
  records.reserve(players.size());
  Roster roster;
  // Stands in for players without a hash, whom no event can name. It is shared between calls and
  // must never be written to; being const ensures that.
  static const HashSummary kEmpty;
  std::vector<std::pair<Decimal, int64_t>> amounts;

  for (size_t i = 0; i < players.size(); ++i) {
    const PlayerRow& row = players[i];
    int32_t slot = row.NucleusHash.empty() ? -1 : summary.find(row.NucleusHash);
    const HashSummary& hs = slot < 0 ? kEmpty : summary.byHash[static_cast<size_t>(slot)];
    records.push_back(scorePlayer(arith, row, summary, hs, params, bestPlacement, amounts));
    roster.add(row, i);
  }

  // The three optional steps run once the roster is complete, because weapon and item rows are
  // matched by player id and placement is split over a whole team. They write fields that the kill
  // caps do not read.
  if (params.weaponPoints) addWeaponBonus(arith, records, roster, weapons, summary, settings);
  if (params.itemPoints) addItemPoints(arith, records, roster, items, settings, candidate);
  if (params.placement) splitPlacementPoints(records, roster.groups, settings.PlacementPoints.PointsByPlacement);

  // Needs the kill counts of the whole team, so it cannot be part of the loop over the players. It
  // must run before the totals below.
  for (auto& [team, members] : roster.groups) applyKillCaps(arith, records, members, params.limits);

  std::vector<Result> results;
  results.reserve(records.size());
  for (auto& w : records) {
    applyCountCaps(arith, w, params.limits);
    w.result.TotalPoints = totalOf(arith, w, params);
    // Moves the result out, so a record's texts must not be read after this point.
    results.push_back(std::move(w.result));
  }

  sortByTotal(results);
  validateResultSums(arith, results);
  // A failed step has yielded 0 and the work went on, so the results may hold wrong figures by
  // now. The check sits after the last step that can fail, and the whole list is dropped instead
  // of being returned in part.
  if (arith.err)
    return std::unexpected(
        base::Error(ErrInvalidScoringData, fmt::format("{}: {}", ErrInvalidScoringData.text, arith.err)));
  return results;
}

// Members are written in the order of these calls, so moving a line changes the encoded text even
// though the values stay the same.
void WriteBreakdownJSON(base::JsonWriter& w, const Breakdown& b) {
  w.BeginObject();
  w.Key("kill_points").Int(b.KillPoints);
  w.Key("assist_points").Int(b.AssistPoints);
  w.Key("knockdown_points").Int(b.KnockdownPoints);
  w.Key("damage_points").Int(b.DamagePoints);
  w.Key("revive_points").Int(b.RevivePoints);
  w.Key("respawn_points").Int(b.RespawnPoints);
  w.Key("item_points").Int(b.ItemPoints);
  w.Key("weapon_bonus_points").Int(b.WeaponBonusPoints);
  w.Key("placement_points").Int(b.PlacementPoints);
  w.EndObject();
}

// The "total" member is already the sum of the six figures before it, so a reader must not add it
// to them.
void WritePenaltiesJSON(base::JsonWriter& w, const Penalties& p) {
  w.BeginObject();
  w.Key("death").Int(p.Death);
  w.Key("knocked").Int(p.Knocked);
  w.Key("early_quit").Int(p.EarlyQuit);
  w.Key("self_damage").Int(p.SelfDamage);
  w.Key("team_damage").Int(p.TeamDamage);
  w.Key("suicide").Int(p.Suicide);
  w.Key("total").Int(p.Total);
  w.EndObject();
}

void WriteStatsJSON(base::JsonWriter& w, const Stats& s) {
  w.BeginObject();
  w.Key("kills").Int(s.Kills);
  w.Key("assists").Int(s.Assists);
  w.Key("knockdowns").Int(s.Knockdowns);
  w.Key("damage").Int(s.Damage);
  w.Key("deaths").Int(s.Deaths);
  w.Key("times_knocked").Int(s.TimesKnocked);
  w.Key("revives").Int(s.Revives);
  w.Key("respawns").Int(s.Respawns);
  w.EndObject();
}

void WriteResultJSON(base::JsonWriter& w, const Result& r) {
  w.BeginObject();
  WriteResultMembers(w, r);
  w.EndObject();
}

// Writes the members without the enclosing braces, so that a caller can put further members into
// the same object. The caller must have begun the object and must end it, as WriteResultJSON does.
void WriteResultMembers(base::JsonWriter& w, const Result& r) {
  w.Key("match_player_id").Int(r.MatchPlayerID);
  w.Key("nucleus_hash").String(r.NucleusHash);
  w.Key("name").String(r.Name);
  w.Key("team_id").Int(r.TeamID);
  w.Key("team_name").String(r.TeamName);
  w.Key("final_placement").Int(r.FinalPlacement);
  w.Key("total_points").Int(r.TotalPoints);
  // A key must be followed at once by its value, which here is the nested object that the next
  // call writes.
  w.Key("breakdown");
  WriteBreakdownJSON(w, r.Breakdown);
  w.Key("penalties");
  WritePenaltiesJSON(w, r.Penalties);
  w.Key("stats");
  WriteStatsJSON(w, r.Stats);
}

// Uses a writer of its own, so the returned text is one complete JSON object.
std::string EncodeResult(const Result& r) {
  base::JsonWriter w;
  WriteResultJSON(w, r);
  return w.Finish();
}

}  // namespace velmora::points
