// Connection profiles, preferences and the automatic sync.
#include <algorithm>
#include <filesystem>

#include "base/convert.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "collaboration/collaboration.h"
#include "collaboration/internal.h"
#include "securestore/securestore.h"

namespace velmora::collaboration {

namespace fs = std::filesystem;
using base::List;
using base::Map;
using base::member;
using base::textOrEmpty;
using base::Value;
using internal::upstream;

namespace {

// Names the settings members handled as secrets. Save and both Load calls take this same list, so
// they agree on which members those are.
const std::vector<std::string> kSecrets = {"api_key"};

}  // namespace

// Derives a connection's ID from its base URL and custom name. The newline keeps the two parts
// apart: "ab" with "c" and "a" with "bc" would both join to "abc" without it. The API key is not
// part of it, so a changed key keeps the same profile file.
std::string collaborationProfileID(const Map& settings) {
  std::string material = textOrEmpty(member(settings, "api_base_url")) + "\n" +
                         textOrEmpty(member(settings, "custom_name"));
  return base::HexEncode(base::SHA256(material));
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Allowing nothing but hex digits also keeps
// dots and slashes out of the file name built from the ID.
bool validProfileID(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

base::Status Collaboration::saveProfile(const Map& settings) {
  // Settings without an API key are no usable connection; they are skipped and reported as
  // success, so callers need not check first.
  if (textOrEmpty(member(settings, "api_key")).empty()) return {};
  std::error_code ec;
  fs::create_directories(s_.profileDir, ec);
  if (ec) return base::Fail(base::Errorf("create collaboration profile folder: {}", ec.message()));
  // Replaces the folder's permissions instead of adding to them, leaving access to the owner alone
  // where the platform supports it.
  fs::permissions(s_.profileDir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return securestore::Save(s_.profileDir / (collaborationProfileID(settings) + ".json"), settings, kSecrets);
}

Answer Collaboration::profiles() {
  List out;
  std::error_code ec;
  fs::directory_iterator it(s_.profileDir, ec);
  if (ec) {
    // The folder is created by the first save, so its absence means no profiles yet and is
    // answered with an empty list.
    if (ec == std::errc::no_such_file_or_directory) return Answer::Ok(Map{{"success", true}, {"profiles", out}});
    return Answer::Internal(base::Errorf("read collaboration profiles: {}", ec.message()));
  }
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Answer::Internal(base::Errorf("read collaboration profiles: {}", ec.message()));
    entries.push_back(*it);
  }
  // Directory iteration has no defined order; sorting by file name keeps the list the same from
  // one call to the next.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& entry : entries) {
    // A profile is a regular file of the folder itself; a link is never followed.
    std::error_code type_ec;
    if (entry.symlink_status(type_ec).type() != fs::file_type::regular) continue;
    std::string id = entry.path().filename().string();
    // Removes the five characters of ".json", so a 69-character file name leaves the 64 an ID
    // needs.
    if (id.ends_with(".json")) id.resize(id.size() - 5);
    if (id.size() != 64) continue;
    auto loaded = securestore::Load(entry.path(), Map{}, kSecrets);
    // One unreadable profile is left out instead of failing the whole list.
    if (!loaded) continue;
    // Copies just what is needed to choose a profile; the loaded API key stays out of the answer.
    out.push_back(Map{{"id", id},
                      {"custom_name", member(*loaded, "custom_name")},
                      {"api_base_url", member(*loaded, "api_base_url")}});
  }
  return Answer::Ok(Map{{"success", true}, {"profiles", std::move(out)}});
}

Answer Collaboration::switchProfile(const base::Context& ctx, const Map& body) {
  std::lock_guard lock(mu_);
  std::string id = textOrEmpty(member(body, "id"));
  // Checked before the id names a file.
  if (!validProfileID(id)) return Answer::Refuse(Outcome::Invalid, "接続プロファイルが不正です");
  fs::path file = s_.profileDir / (id + ".json");
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::regular)
    return Answer::Refuse(Outcome::Invalid, "接続プロファイルを読めません");
  auto loaded = securestore::Load(file, Map{}, kSecrets);
  if (!loaded) return Answer::Refuse(Outcome::Invalid, "接続プロファイルを読めません");
  // Recomputes the ID from the contents, so a renamed file or one with a changed URL or custom
  // name is refused.
  if (collaborationProfileID(*loaded) != id) return Answer::Refuse(Outcome::Invalid, "接続プロファイルの情報が一致しません");

  // Tries the new connection before anything is replaced. If the service does not answer well, the
  // current settings stay in use.
  auto fetched = s_.call(ctx, *loaded, "GET", "settings", std::nullopt);
  if (!fetched.ok()) return upstream(fetched.status, *fetched.error);

  auto work = [&]() -> base::Status {
    // The current connection is saved before replace overwrites it; in the other order its latest
    // settings would be lost.
    if (auto st = saveProfile(s_.settings->snapshot(false)); !st) return st;
    return s_.settings->replace(*loaded);
  };
  if (auto st = withIdle(work); !st) return Answer::Refuse(Outcome::Invalid, st.error().Text());
  return Answer::Ok(Map{{"success", true}});
}

Answer Collaboration::preferences(const Map& body) {
  std::lock_guard lock(mu_);
  // Both flags are checked before anything is stored: a valid auto_sync beside a text
  // camera_override changes nothing. Absent flags keep their value.
  Map patch;
  for (const char* key : {"auto_sync", "camera_override"}) {
    const Value* v = base::findMember(body, key);
    if (!v) continue;
    if (!v->IsBool()) return Answer::Refuse(Outcome::Invalid, "設定はtrue/falseで指定してください");
    patch[key] = *v;
  }
  if (auto st = s_.settings->update(patch); !st) return Answer::Internal(st.error());
  if (auto st = saveProfile(s_.settings->snapshot(false)); !st) return Answer::Internal(st.error());
  return Answer::Ok(Map{{"success", true}});
}

// ---- Automatic sync ------------------------------------------------------------------

void Collaboration::syncPass(const base::Context& ctx) {
  // The pass works from this snapshot and does not hold mu_ during the service call;
  // updateSyncStatus takes the lock itself.
  Map settings = s_.settings->snapshot(false);
  const Value& autoSync = member(settings, "auto_sync");
  if (!(autoSync.IsBool() && autoSync.AsBool())) return;
  if (base::int64Value(member(settings, "tournament_id")) <= 0) return;
  if (textOrEmpty(member(settings, "api_key")).empty()) return;

  auto fetched = s_.call(ctx, settings, "GET", "settings", std::nullopt);
  if (!fetched.ok()) {
    updateSyncStatus(settings, Map{{"sync_error", fetched.error->Text()}});
    return;
  }
  int64_t remote = base::int64Value(fetched.body()["revision"]);
  // Goes on just for a newer revision: with 7 applied, a remote 7 ends the pass and a remote 8 is
  // applied.
  if (remote <= base::int64Value(member(settings, "revision"))) return;

  Map body{{"tournament_id", member(settings, "tournament_id")},
           {"expected_revision", remote},
           {"automatic", true},
           {"profile_id", collaborationProfileID(settings)}};
  // The same apply as the operator's, collaboration lock included.
  Answer answer = apply(ctx, body);
  std::string error;
  // Internal failures go to the log in detail while the status gets a general message; a refusal
  // keeps its own text.
  if (answer.failure) {
    s_.logger->Error("request failed", {{"error", *answer.failure}});
    error = "サーバー内部でエラーが発生しました。";
  } else if (answer.outcome != Outcome::Done) {
    error = textOrEmpty(answer.body["error"]);
  }
  // After a successful apply the error is empty, which clears the one left by an earlier pass.
  updateSyncStatus(settings, Map{{"sync_error", error}, {"available_revision", remote}});
}

void Collaboration::updateSyncStatus(const Map& started, const Map& patch) {
  std::lock_guard lock(mu_);
  // The operator may have switched connections while the service was being called. Comparing
  // profile IDs under the lock keeps the old connection's result out of the new one's settings.
  if (collaborationProfileID(started) != collaborationProfileID(s_.settings->snapshot(false))) return;
  (void)s_.settings->update(patch);
}

}  // namespace velmora::collaboration
