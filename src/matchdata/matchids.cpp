/*
 * Turns a comma text or a JSON member into distinct ids of at least 1. Both readers check the size
 * first, stop at the first bad element so that no partial list comes back, and pass good ids
 * through one order-keeping filter.
 */
#include "matchdata/matchids.h"

#include <string>
#include <unordered_set>

#include "base/convert.h"
#include "base/strings.h"

namespace velmora::matchdata {

namespace {

class Dedup {
 public:
  void Add(int64_t id) {
    // The set tells whether an id is new; the vector keeps arrival order, which the set would
    // lose.
    if (seen_.insert(id).second) ids_.push_back(id);
  }
  // Empties the collector, so it has to be the last call on it.
  std::vector<int64_t> Take() { return std::move(ids_); }

 private:
  std::unordered_set<int64_t> seen_;
  std::vector<int64_t> ids_;
};

}  // namespace

base::Result<std::vector<int64_t>> queryMatchIDs(std::string_view text) {
  std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::vector<int64_t>{};
  std::vector<std::string> parts = base::Split(trimmed, ",");
  // Repeats count towards the limit: 1001 copies of one id fail.
  if (parts.size() > kMaxMatchIDs) return base::Fail("too many match ids");
  Dedup ids;
  for (const std::string& part : parts) {
    auto [id, status] = base::ParseDecimal(base::TrimSpace(part));
    if (status != base::DecimalStatus::Ok || id < 1)
      return base::Fail(base::Errorf("invalid match id {}", base::Quote(part)));
    ids.Add(id);
  }
  return ids.Take();
}

base::Result<std::vector<int64_t>> bodyMatchIDs(const base::Map& body) {
  auto it = body.find("match_ids");
  if (it == body.end() || it->second.IsNull()) return std::vector<int64_t>{};
  const base::List* list = it->second.IfList();
  if (!list) return base::Fail(std::string(kMatchIDsNotList));
  if (list->size() > kMaxMatchIDs) return base::Fail(std::string(kMatchIDsTooMany));
  Dedup ids;
  for (const base::Value& v : *list) {
    auto [id, ok] = base::parseInteger(v);
    if (!ok || id < 1) return base::Fail(std::string(kMatchIDsNotPositive));
    ids.Add(id);
  }
  return ids.Take();
}

}  // namespace velmora::matchdata
