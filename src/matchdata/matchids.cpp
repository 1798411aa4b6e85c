#include "matchdata/matchids.h"

#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/strings.h"

namespace velmora::matchdata {

namespace {

class Dedup {
 public:
  void Add(int64_t id) {
    if (seen_.insert(id).second) ids_.push_back(id);
  }
  std::vector<int64_t> Take() { return std::move(ids_); }

 private:
  std::unordered_set<int64_t> seen_;
  std::vector<int64_t> ids_;
};

// One element of a body list as an integer: a trimmed text or a number written as a
// plain integer read in base 10, an integer as it is, a float only when it is whole.
std::optional<int64_t> listElement(const base::Value& v) {
  switch (v.type()) {
    case base::Value::Type::Text: return base::ParseInt64(base::TrimSpace(v.AsText()));
    case base::Value::Type::Number: return base::ParseInt64(v.AsNumber().text);
    case base::Value::Type::Int: return v.AsInt();
    case base::Value::Type::Double: {
      double d = v.AsDouble();
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9223372036854775808.0) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default: return std::nullopt;
  }
}

}  // namespace

base::Result<std::vector<int64_t>> queryMatchIDs(std::string_view text) {
  std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::vector<int64_t>{};
  std::vector<std::string> parts = base::Split(trimmed, ",");
  if (parts.size() > kMaxMatchIDs) return base::Fail("too many match ids");
  Dedup ids;
  for (const std::string& part : parts) {
    auto id = base::ParseInt64(base::TrimSpace(part));
    if (!id || *id < 1) return base::Fail(base::Errorf("invalid match id {}", base::Quote(part)));
    ids.Add(*id);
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
    auto id = listElement(v);
    if (!id || *id < 1) return base::Fail(std::string(kMatchIDsNotPositive));
    ids.Add(*id);
  }
  return ids.Take();
}

}  // namespace velmora::matchdata
