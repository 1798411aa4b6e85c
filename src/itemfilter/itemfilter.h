// Item classification: sorts every item and weapon name the game reports into one of
// ten categories and decides from the category whether using the item can earn item
// points (the item-point candidate test).
//
// Each name gets a default category from fixed keyword rules (DefaultCategory); the
// operator may override the category of single names. The overrides live in
// "item_filter_settings.json", which the Manager alone reads and writes.
//
// Thread safety: Clean, DefaultCategory and the category table are pure. A Manager may
// be used from any thread: readers take a shared lock, Update holds the exclusive lock
// through the file write, so a change is on disk before it is in use.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace velmora::itemfilter {

// One row of the category table.
struct Category {
  std::string Label;             // JSON "label": the Japanese name shown to the operator
  bool ItemPointCandidate = false;  // JSON "item_point_candidate"
};

// The fixed category table, keyed by category key ("weapon", "recovery", …).
const std::map<std::string, Category, std::less<>>& Categories();
// True when key is exactly one of the ten category keys.
bool ValidCategory(std::string_view key);
// The candidate flag of a category key (false for unknown keys).
bool CategoryIsCandidate(std::string_view key);

// The cleaned form of a name: white space trimmed at both ends, a trailing level mark
// such as " (Level 3)" or "（level3）" removed, trimmed again. Every lookup and every
// stored override uses cleaned names; the scoring engine compares names the same way.
std::string Clean(std::string_view name);
// Clean without copying: the cleaned form is always a part of the name itself.
std::string_view CleanView(std::string_view name);

// The category key that the keyword rules give a name ("other" when none matches).
std::string_view DefaultCategory(std::string_view name);

// An item-point candidate test: item name -> whether it can earn item points.
using CandidateFunc = std::function<bool(std::string_view)>;

// The candidate flag of the default category of a name (no overrides).
bool DefaultIsCandidate(std::string_view name);

// Overrides: cleaned name -> category key, in byte order.
using Classifications = std::map<std::string, std::string, std::less<>>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Loads "item_filter_settings.json" at path (defaults when it is missing) and saves
  // the cleaned result back. A file that does not decode is first moved aside as
  // "<path>.corrupt-<local time>" so the operator's content is never lost.
  static base::Result<std::shared_ptr<Manager>> New(std::filesystem::path path);

  // The category key of a name: its override when valid, else DefaultCategory.
  std::string Category(std::string_view name) const;
  // The candidate flag of Category(name).
  bool IsCandidate(std::string_view name) const;
  // IsCandidate bound to this Manager (keeps it alive).
  CandidateFunc CandidateTest();
  // How many times the classification has changed; it moves only after the change is in
  // use, so results worked out under an older count never claim a newer one.
  uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }

  // {"version", "categories": {key: {"label", "item_point_candidate"}}, "classifications"}.
  base::Value Settings() const;
  // Applies a change object (name -> category key; empty text, blanks or a non-text value
  // removes the override; unknown keys change nothing), saves, and returns Settings() of
  // the new state. On a save error nothing changes.
  base::Result<base::Value> Update(const base::Value& changes);
  // The item filter list: one row per name of the three lists and of the overrides,
  // {"name", "category", "category_label", "item_point_candidate", "sources"}, sorted by
  // category and then name.
  base::List BuildItems(const std::vector<std::string>& inventory_names,
                        const std::vector<std::string>& weapon_log_names,
                        const std::vector<std::string>& configured_names) const;

  // The file's text for a version and overrides (two-space indent, no final line feed).
  static std::string Render(std::string_view version,
                            const Classifications& classifications);

 private:
  explicit Manager(std::filesystem::path path);
  base::Status reload();
  base::Status save(const std::string& version,
                    const Classifications& classifications) const;
  std::string categoryLocked(std::string_view name) const;

  mutable std::shared_mutex mu_;  // guards version_ and classifications_
  const std::filesystem::path path_;
  std::string version_ = "1.0.0";
  Classifications classifications_;  // cleaned name -> category key
  std::atomic<uint64_t> changes_{0};
};

}  // namespace velmora::itemfilter
