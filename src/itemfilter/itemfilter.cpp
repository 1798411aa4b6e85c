/*
 * Sorts item names into a fixed set of categories and tells which of them are item point
 * candidates. A name is first stripped of outer white space and a trailing level mark. An override
 * saved by the operator then decides; without one the first matching keyword rule does, and
 * "other" is the last resort. Manager guards the overrides with a reader-writer lock and keeps
 * them in a JSON file that both reload and Update write. BuildItems merges names from several
 * sources into one sorted listing with the same category choice.
 */
#include "itemfilter/itemfilter.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::itemfilter {

namespace fs = std::filesystem;

// The table is built once, on first use, and lives as long as the process, so references into it
// stay valid. The keys are also what the settings file stores: after a key is renamed, reload
// skips the overrides saved under the old one and writes the file without them.
const std::map<std::string, Category, std::less<>>& Categories() {
  static const std::map<std::string, Category, std::less<>> table = {
      {"weapon", {"武器", false}},
      {"recovery", {"回復", true}},
      {"grenade", {"投げ物", true}},
      {"ammo", {"弾薬", false}},
      {"attachment", {"アタッチメント", false}},
      {"equipment", {"装備", false}},
      {"survival", {"サバイバル", true}},
      {"ability", {"アビリティ/戦術", false}},
      {"environment", {"環境ダメージ", false}},
      {"other", {"その他", true}},
  };
  return table;
}

bool ValidCategory(std::string_view key) { return Categories().contains(key); }

// An unknown key gives false, whereas the known key "other" gives true.
bool CategoryIsCandidate(std::string_view key) {
  const auto& t = Categories();
  auto it = t.find(key);
  return it != t.end() && it->second.ItemPointCandidate;
}

namespace {

// The trailing level mark of a name: optional white space, an opening bracket in half
// or full width, the word Level in any case, digits, a closing bracket, white space.
// Compiled once; only read afterwards, from any thread.
const RE2& levelMark() {
  static const RE2 pattern(R"((?i)\s*[\(（]\s*Level\s*\d+\s*[\)）]\s*$)");
  return pattern;
}

// Where the trailing level mark of s starts, or npos when s has none.
size_t levelSuffixStart(std::string_view s) {
  // Receives the whole match as a view into s, not a copy, which is why the pointer difference
  // below is a byte offset. For "AR (Level 2)" it is 2, the space before the bracket.
  re2::StringPiece mark;
  if (!levelMark().Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, &mark, 1))
    return std::string_view::npos;
  return static_cast<size_t>(mark.data() - s.data());
}

// White space (Unicode, the full-width space included) trimmed at both ends, the way
// base::TrimSpace does it, without copying.
std::string_view trimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    unsigned char c = static_cast<unsigned char>(s[b]);
    if (c < 0x80) {
      if (!base::IsSpaceRune(c)) break;
      ++b;
      continue;
    }
    // DecodeRune moves i past the character, while b follows only once that character proves to be
    // white space.
    size_t i = b;
    if (!base::IsSpaceRune(base::DecodeRune(s, i))) break;
    b = i;
  }
  while (e > b) {
    unsigned char c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (!base::IsSpaceRune(c)) break;
      --e;
      continue;
    }
    // From the end, the start of a character has to be found first: k steps back over continuation
    // bytes (10xxxxxx) to the lead byte. For the full-width space, E3 80 80, it goes back two
    // bytes, and the whole character is then decoded forwards.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t i = k;
    uint32_t cp = base::DecodeRune(s, i);
    // If decoding does not end exactly at e, the last bytes are not one whole character, so they
    // are kept and trimming stops.
    if (i != e || !base::IsSpaceRune(cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

// The views point to string literals, so a rule owns no text.
struct Rule {
  std::string_view category;
  std::vector<std::string_view> keywords;
};

// The order of the rules is part of the result, since the first rule with a keyword inside the
// name wins. "ショットガンボルト" contains the weapon keywords "ショットガン" and "ボルト", but the attachment rule
// comes earlier and lists the full name. Moving a rule or adding a short keyword can therefore
// change the category of other names.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = {
      {"recovery",
       {"シールドバッテリー", "シールドセル", "注射器", "医療キット", "フェニックスキット",
        "アルティメット促進剤"}},
      {"grenade", {"アークスター", "フラググレネード", "テルミットグレネード"}},
      {"survival", {"モバイルリスポーンビーコン", "脱出タワー", "リスポーンバナー"}},
      {"ammo", {"アモ", "弾薬", "アロー"}},
      {"attachment",
       {"マガジン", "ストック", "サイト", "スコープ", "HCOG", "ホロサイト", "AOG", "デジタルスレット",
        "バレルスタビライザー", "レーザーサイト", "ショットガンボルト", "ホップアップ", "可変式スナイパー",
        "6倍スナイパー"}},
      {"equipment",
       {"バックパック", "ノックダウンシールド", "シールドコア", "ヘルメット", "進化キャッシュ", "増幅器",
        "保管庫の鍵", "MRVN"}},
      {"ability",
       {"スモークランチャー", "コースティックガス", "防衛爆撃", "スナイパーズマーク", "ローリングサンダー",
        "アークスネア", "エクスプローシブアロー", "ミサイルスワーム", "ウィスラー", "エネルギーバリケード",
        "ライオットドリル", "スティンガーボルト", "モバイルミニガン"}},
      {"environment", {"落下", "失血死", "炎", "リング"}},
      // Unarmed attacks are weapons; this rule stands apart from the firearm list only
      // so that it is tried first.
      {"weapon", {"格闘"}},
      {"weapon",
       {"SMG", "LMG", "AR", "DMR", "PDW", "EMG", "R-99", "R-301", "RE-45", "P2020", "C.A.R.", "30-30",
        "EVA-8", "ハボック", "スピットファイア", "ウィングマン", "ボルトSMG", "ボルト", "ディヴォーション",
        "ピースキーパー", "ランページ", "ボセック", "トリプルテイク", "マスティフ", "オルタネーター",
        "フラットライン", "クレーバー", "チャージライフル", "センチネル", "ロングボウ", "ヘムロック",
        "G7スカウト", "モザンビーク", "プラウラー", "ネメシス", "L-スター", "リピーター", "カービン",
        "ライフル", "ショットガン", "バースト", "コンパウンドボウ"}},
  };
  return r;
}

// Decoded content of the settings file; `ok` is false when it does not decode.
struct FileContent {
  // Starts false, so each early return in decodeFile reports a failure.
  bool ok = false;
  std::string version;
  std::vector<std::pair<std::string, std::string>> classifications;
};

// Decoding is all or nothing: a single classification that is neither text nor null rejects the
// whole file, and reload then sets it aside.
FileContent decodeFile(std::string_view bytes) {
  FileContent out;
  auto parsed = base::ParseJSON(bytes, base::NumberMode::Double);
  if (!parsed) return out;
  // A document that is just null counts as valid and empty.
  if (parsed->IsNull()) {
    out.ok = true;
    return out;
  }
  const base::Map* top = parsed->IfMap();
  if (!top) return out;
  if (const base::Value* v = top->count("version") ? &top->at("version") : nullptr) {
    if (v->IsText())
      out.version = v->AsText();
    else if (!v->IsNull())
      return out;
  }
  // An absent or null section means no overrides. A null category becomes an empty text, which
  // reload skips because it is not a valid key.
  if (auto it = top->find("classifications"); it != top->end() && !it->second.IsNull()) {
    const base::Map* m = it->second.IfMap();
    if (!m) return out;
    for (const auto& [name, v] : *m) {
      if (v.IsText())
        out.classifications.emplace_back(name, v.AsText());
      else if (v.IsNull())
        out.classifications.emplace_back(name, "");
      else
        return out;
    }
  }
  out.ok = true;
  return out;
}

}  // namespace

// The result is a view into the caller's text and is valid only as long as that text. "
// シールドセル（Level 3） " gives "シールドセル".
std::string_view CleanView(std::string_view name) {
  std::string_view trimmed = trimView(name);
  size_t start = levelSuffixStart(trimmed);
  if (start == std::string_view::npos) return trimmed;
  // The pattern's \s covers only ASCII white space, so a full-width space before the bracket is
  // still there after the cut; the second trim removes it.
  return trimView(trimmed.substr(0, start));
}

std::string Clean(std::string_view name) { return std::string(CleanView(name)); }

std::string_view DefaultCategory(std::string_view name) {
  std::string_view cleaned = CleanView(name);
  // The search is a case-sensitive substring match on the cleaned name.
  for (const Rule& rule : rules())
    for (std::string_view kw : rule.keywords)
      if (cleaned.find(kw) != std::string::npos) return rule.category;
  return "other";
}

bool DefaultIsCandidate(std::string_view name) { return CategoryIsCandidate(DefaultCategory(name)); }

Manager::Manager(fs::path path) : path_(std::move(path)) {}

// The manager is handed out only after its first reload succeeded. Holding it in a shared_ptr is
// also what lets CandidateTest call shared_from_this.
base::Result<std::shared_ptr<Manager>> Manager::New(fs::path path) {
  std::shared_ptr<Manager> m(new Manager(std::move(path)));
  if (auto st = m->reload(); !st) return base::Fail(st.error());
  return m;
}

// Lays the file's entries over those in memory, then writes the result back. This creates a
// missing file and stores names in cleaned form.
base::Status Manager::reload() {
  std::unique_lock lock(mu_);
  std::error_code ec;
  auto status = fs::status(path_, ec);
  // Only a definite "not found" counts as missing. After another status error the read is still
  // tried, and its error is returned, so an existing file is not overwritten just because it could
  // not be examined.
  bool missing = status.type() == fs::file_type::not_found;
  if (!missing) {
    auto bytes = base::ReadFile(path_);
    if (!bytes) return base::Fail(bytes.error());
    FileContent content = decodeFile(*bytes);
    if (!content.ok) {
      // The defaults are about to be saved at this path: keep the operator's file.
      auto moved = base::MoveAside(path_, "corrupt");
      if (!moved) return base::Fail(base::Wrapf(moved.error(), "set aside unreadable item filter settings"));
    } else {
      if (!content.version.empty()) version_ = content.version;
      for (const auto& [name, category] : content.classifications) {
        // Entries that differ only in the level mark fall together under one key, and the later
        // one in the loop wins.
        std::string cleaned = Clean(name);
        // Entries skipped here also disappear from the file with the save at the end.
        if (cleaned.empty() || !ValidCategory(category)) continue;
        classifications_[cleaned] = category;
      }
    }
  }
  return save(version_, classifications_);
}

std::string Manager::Render(std::string_view version,
                            const Classifications& classifications) {
  base::JsonWriter w({.indent = true, .final_newline = false});
  w.BeginObject();
  w.Key("version").String(version);
  w.Key("classifications").BeginObject();
  for (const auto& [name, category] : classifications) w.Key(name).String(category);
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

base::Status Manager::save(const std::string& version,
                           const Classifications& classifications) const {
  // A bare file name has no parent directory to create.
  if (path_.has_parent_path())
    if (auto st = base::EnsureDir(path_.parent_path()); !st) return st;
  // The atomic write leaves either the old or the new content, not half a file; mode 0600 limits
  // access to the owner.
  return base::WriteFileAtomic(path_, Render(version, classifications), 0600);
}

// The caller must hold mu_, shared or exclusive. The category is returned as a copy, so it stays
// valid after the lock is released.
std::string Manager::categoryLocked(std::string_view name) const {
  auto it = classifications_.find(CleanView(name));
  if (it != classifications_.end() && ValidCategory(it->second)) return it->second;
  return std::string(DefaultCategory(name));
}

std::string Manager::Category(std::string_view name) const {
  std::shared_lock lock(mu_);
  return categoryLocked(name);
}

bool Manager::IsCandidate(std::string_view name) const { return CategoryIsCandidate(Category(name)); }

// The returned function holds a shared pointer and so keeps the manager alive. It looks up the
// category on each call, so later updates take effect without fetching a new function.
CandidateFunc Manager::CandidateTest() {
  auto self = shared_from_this();
  return [self](std::string_view name) { return self->IsCandidate(name); };
}

namespace {

// Takes no lock itself; Settings and Update call it while holding theirs.
base::Value settingsValue(const std::string& version, const Classifications& cls) {
  base::Map categories;
  for (const auto& [key, c] : Categories())
    categories[key] = base::Map{{"label", c.Label}, {"item_point_candidate", c.ItemPointCandidate}};
  base::Map classifications;
  for (const auto& [name, category] : cls) classifications[name] = category;
  return base::Map{{"version", version},
                   {"categories", std::move(categories)},
                   {"classifications", std::move(classifications)}};
}

}  // namespace

base::Value Manager::Settings() const {
  std::shared_lock lock(mu_);
  return settingsValue(version_, classifications_);
}

// A valid category sets the override, an empty or non-text value removes it, and an unknown
// category is ignored. {"シールドセル (Level 2)": "ammo"} stores "ammo" under "シールドセル", and a later ""
// for that name brings back the default, "recovery".
base::Result<base::Value> Manager::Update(const base::Value& changes) {
  std::unique_lock lock(mu_);
  auto next = classifications_;
  if (const base::Map* m = changes.IfMap()) {
    for (const auto& [name, value] : *m) {
      std::string cleaned = Clean(name);
      if (cleaned.empty()) continue;
      std::string category = value.IsText() ? base::TrimSpace(value.AsText()) : std::string();
      if (ValidCategory(category))
        next[cleaned] = category;
      else if (category.empty())
        next.erase(cleaned);
    }
  }
  // Saving comes before the swap, so after a failed write the overrides in memory still match the
  // last saved ones.
  if (auto st = save(version_, next); !st) return base::Fail(st.error());
  classifications_ = std::move(next);
  // Raised while the lock is still held and after the swap: a thread that sees the new count and
  // then asks for a category gets the new overrides.
  changes_.fetch_add(1, std::memory_order_release);
  return settingsValue(version_, classifications_);
}

// Names are merged by their cleaned form. "シールドセル (Level 1)" from the inventory and "シールドセル" from
// the weapon log give one row with both sources.
base::List Manager::BuildItems(const std::vector<std::string>& inventory_names,
                               const std::vector<std::string>& weapon_log_names,
                               const std::vector<std::string>& configured_names) const {
  std::map<std::string, std::set<std::string>> sources;
  auto collect = [&](const std::vector<std::string>& names, const char* source) {
    for (const auto& n : names) {
      std::string cleaned = Clean(n);
      if (!cleaned.empty()) sources[cleaned].insert(source);
    }
  };
  collect(inventory_names, "inventory");
  collect(weapon_log_names, "weapon_log");
  collect(configured_names, "configured");
  // Working on a copy keeps the lock short and bases the whole listing on one state, even if an
  // update arrives meanwhile.
  Classifications overrides;
  {
    std::shared_lock lock(mu_);
    overrides = classifications_;
  }
  // Names with an override are listed even when no other source mentions them. They need no
  // cleaning, since reload and Update store cleaned keys.
  for (const auto& [name, category] : overrides) sources[name].insert("filter");

  struct Row {
    std::string category;
    std::string name;
    base::Value value;
  };
  std::vector<Row> rows;
  rows.reserve(sources.size());
  for (const auto& [name, srcs] : sources) {
    std::string category;
    {
      auto it = overrides.find(name);
      category = it != overrides.end() && ValidCategory(it->second) ? it->second
                                                                     : std::string(DefaultCategory(name));
    }
    // The lookup cannot fail: the category has either passed ValidCategory or comes from the rules
    // or "other", whose keys are all in the table.
    const auto& c = Categories().at(category);
    base::List srcList(srcs.begin(), srcs.end());
    rows.push_back({category, name,
                    base::Map{{"name", name},
                              {"category", category},
                              {"category_label", c.Label},
                              {"item_point_candidate", c.ItemPointCandidate},
                              {"sources", std::move(srcList)}}});
  }
  // Orders by category key, not by the displayed label, then by the bytes of the name, so the
  // order does not depend on a locale.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.category != b.category) return a.category < b.category;
    return a.name < b.name;
  });
  base::List out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.value));
  return out;
}

}  // namespace velmora::itemfilter
