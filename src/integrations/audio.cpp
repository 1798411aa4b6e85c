#include "integrations/audio.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <set>

#include "base/convert.h"
#include "base/numbers.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace velmora::integrations {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;

namespace {

bool isTrue(const Value& v) { return v.IsBool() && v.AsBool(); }
bool isFalse(const Value& v) { return v.IsBool() && !v.AsBool(); }
std::string text(const Map& m, std::string_view key) { return base::textOrEmpty(base::member(m, key)); }

// An object member that is switched on, copied.
std::optional<Map> enabledTrigger(const Map& settings, std::string_view key) {
  const Map* t = base::member(settings, key).IfMap();
  if (!t || !isTrue(base::member(*t, "enabled"))) return std::nullopt;
  return *t;
}

// The seconds of a JSON number in any of the forms the readers keep it in.
std::optional<double> jsonSeconds(const Value& v) {
  switch (v.type()) {
    case Value::Type::Int: return static_cast<double>(v.AsInt());
    case Value::Type::Uint: return static_cast<double>(v.AsUint());
    case Value::Type::Double: return v.AsDouble();
    case Value::Type::Number: return base::parseFloat(v.AsNumber().text);
    default: return std::nullopt;
  }
}

}  // namespace

Map normalizeAudioTrigger(const Value* trigger) {
  Map out = trigger && trigger->IsMap() ? trigger->AsMap() : Map{};
  static const std::pair<const char*, Value> defaults[] = {
      {"enabled", false},  {"play_type", "file"}, {"filename", ""},  {"template_id", ""},
      {"tts_text", ""},    {"tts_voice", ""},     {"tts_model", ""}, {"tts_style", ""},
      {"loop", false},     {"stop_before_play", true}, {"use_intro", true}};
  for (const auto& [k, v] : defaults) out.try_emplace(k, v);
  return out;
}

bool audioTriggerHasTarget(const Map& trigger) {
  std::string type = text(trigger, "play_type");
  if (type == "tts") return !text(trigger, "tts_text").empty();
  if (type == "template") return !text(trigger, "template_id").empty();
  return !text(trigger, "filename").empty();
}

base::Duration audioDelay(const Map& trigger, base::Duration fallback) {
  double secs;
  if (auto s = jsonSeconds(base::member(trigger, "delay_seconds")); s && !std::isnan(*s)) {
    secs = *s;
  } else {
    secs = std::chrono::duration<double>(fallback).count();
  }
  return base::SecondsToDuration(std::clamp(secs, 0.0, 3600.0));
}

Map ttsPlayPayload(const Map& trigger, int64_t matchNumber) {
  std::string spoken = text(trigger, "tts_text");
  if (matchNumber > 0) spoken = base::ReplaceAll(spoken, "{match}", std::to_string(matchNumber));
  Map out{{"text", spoken}, {"use_intro", !isFalse(base::member(trigger, "use_intro"))}};
  for (auto [key, field] : {std::pair{"voice", "tts_voice"}, {"model", "tts_model"}, {"style", "tts_style"}}) {
    if (std::string v = text(trigger, field); !v.empty()) out[key] = v;
  }
  return out;
}

std::string customEndAudioWarning(const Map& settings) {
  if (auto end = enabledTrigger(settings, "custom_end_trigger");
      end && base::anyInt(base::member(*end, "final_match_number")) <= 0)
    return "カスタム終了音声は最終試合番号が未設定のため再生されません。カスタムのスケジュールを再同期してください。";
  if (const List* plays = base::member(settings, "scheduled_plays").IfList()) {
    for (const auto& p : *plays) {
      const Map* m = p.IfMap();
      if (m && !text(*m, "source_custom").empty() && text(*m, "scheduled_date").empty())
        return "開催日が未設定のカスタム音声予約は再生されません。カスタムのスケジュールを再同期してください。";
    }
  }
  return "";
}

std::optional<ClockTime> parseAudioTime(std::string_view raw) {
  auto parts = base::Split(base::TrimSpace(raw), ":");
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  int nums[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto [n, st] = base::ParseDecimal(parts[i]);
    if (st != base::DecimalStatus::Ok || n < 0 || n > (i == 0 ? 23 : 59)) return std::nullopt;
    nums[i] = static_cast<int>(n);
  }
  return ClockTime{nums[0], nums[1], nums[2]};
}

bool sanitizeAudioValues(Map& settings) {
  bool changed = false;
  for (const char* key : {"match_start_trigger", "match_end_trigger", "rematch_trigger", "custom_end_trigger"}) {
    auto it = settings.find(key);
    if (it == settings.end() || !it->second.IsMap()) continue;
    Map& t = it->second.AsMap();
    if (isTrue(base::member(t, "loop"))) {
      t["loop"] = false;
      changed = true;
    }
  }
  for (const char* key : {"triggers", "scheduled_plays"}) {
    bool scheduled = std::string_view(key) == "scheduled_plays";
    auto it = settings.find(key);
    if (it == settings.end() || !it->second.IsList()) continue;  // counts as empty
    List kept;
    std::set<std::string> ids;
    for (auto& entry : it->second.AsList()) {
      Map* m = entry.IfMap();
      if (!m) {
        changed = true;
        continue;
      }
      if (isTrue(base::member(*m, "loop"))) {
        (*m)["loop"] = false;
        changed = true;
      }
      if (scheduled) {
        std::string id = text(*m, "id");
        if (id.empty() || ids.contains(id) || !parseAudioTime(text(*m, "time")) || !audioTriggerHasTarget(*m)) {
          changed = true;
          continue;
        }
        ids.insert(id);
      }
      kept.push_back(std::move(entry));
    }
    it->second = Value(std::move(kept));
  }
  return changed;
}

std::vector<AudioPlay> matchEndPlays(const Map& settings, int64_t n) {
  std::vector<Map> picked;
  if (auto t = enabledTrigger(settings, "match_end_trigger")) picked.push_back(std::move(*t));
  if (const List* list = base::member(settings, "triggers").IfList()) {
    for (const auto& e : *list) {
      const Map* m = e.IfMap();
      if (m && isTrue(base::member(*m, "enabled")) && base::anyInt(base::member(*m, "match_number")) == n)
        picked.push_back(*m);
    }
  }
  if (auto t = enabledTrigger(settings, "custom_end_trigger")) {
    int64_t last = base::anyInt(base::member(*t, "final_match_number"));
    if (last > 0 && last == n) picked.push_back(std::move(*t));
  }
  base::Duration fallback = audioDelay(settings, 0s);
  std::vector<AudioPlay> plays;
  for (auto& t : picked) {
    base::Duration d = audioDelay(t, fallback);
    plays.push_back({std::move(t), d, n});
  }
  return plays;
}

std::optional<AudioPlay> rematchPlay(const Map& settings) {
  auto t = enabledTrigger(settings, "rematch_trigger");
  if (!t) return std::nullopt;
  base::Duration d = audioDelay(*t, 0s);
  return AudioPlay{std::move(*t), d, 0};
}

ExternalReply executeAudioTrigger(const AudioPlayer& player, const Map& trigger, base::Duration delay,
                                  int64_t matchNumber) {
  if (delay > base::Duration::zero() && !player.wait(delay))
    return {std::nullopt, 0, base::Error("音声処理を終了しました")};
  if (player.configured && !player.configured())
    return {std::nullopt, 0, base::Error("音声APIの接続先またはAPIキーが未設定です")};
  std::string type = text(trigger, "play_type");
  // A play that has begun is not cut short by shutdown: its limit is its own.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), type == "tts" ? 135s : 30s);
  struct Release {
    base::Context::CancelHandle c;
    ~Release() { c.Cancel(); }
  } release{cancel};

  if (!isFalse(base::member(trigger, "stop_before_play"))) {
    ExternalReply stop = player.call(ctx, "POST", "/audio/stop", std::nullopt);
    if (!stop.ok() && player.logger) player.logger->Warn("could not stop audio before trigger", {{"error", *stop.error}});
  }
  bool intro = !isFalse(base::member(trigger, "use_intro"));
  std::string path;
  Map body;
  if (type == "tts") {
    body = ttsPlayPayload(trigger, matchNumber);
    if (base::textOrEmpty(body["text"]).empty()) return {std::nullopt, 0, base::Error("読み上げるテキストが指定されていません")};
    body["loop"] = false;
    path = "/audio/play/tts";
  } else if (type == "template") {
    std::string id = text(trigger, "template_id");
    if (id.empty()) return {std::nullopt, 0, base::Error("テンプレートが指定されていません")};
    body = Map{{"template_id", id}, {"loop", false}, {"use_intro", intro}};
    path = "/audio/play/template";
  } else {
    std::string file = text(trigger, "filename");
    if (file.empty()) return {std::nullopt, 0, base::Error("音声ファイルが指定されていません")};
    body = Map{{"filename", file}, {"loop", false}, {"use_intro", intro}};
    path = "/audio/play";
  }
  ExternalReply r = player.call(ctx, "POST", path, Value(std::move(body)));
  if (!r.ok()) return r;
  Map reply = r.body();
  if (isFalse(base::member(reply, "ok"))) {
    base::Error err(fmt::format("音声APIエラー (HTTP {}): {}", r.status, text(reply, "error")));
    return {std::move(reply), r.status, std::move(err)};
  }
  if (player.logger)
    player.logger->Info("audio trigger played", {{"match_number", static_cast<long long>(matchNumber)}, {"path", path}});
  return r;
}

// ---- The counter ---------------------------------------------------------------

AudioCounter::AudioCounter(fs::path path, base::LoggerPtr logger)
    : path_(std::move(path)), logger_(logger ? std::move(logger) : base::Logger::Discard()) {}

void AudioCounter::load(base::TimePoint now) {
  std::error_code ec;
  if (!fs::exists(path_, ec) && !ec) return;
  auto data = base::ReadFile(path_);
  if (!data) {
    logger_->Warn("could not read the audio match counter", {{"error", data.error()}});
    return;
  }
  auto parsed = base::ParseJSON(*data, base::NumberMode::Double);
  if (!parsed || !parsed->IsMap()) {
    logger_->Warn("could not decode the audio match counter",
                  {{"error", parsed ? std::string("the file does not hold a JSON object") : parsed.error().Text()}});
    return;
  }
  const Map& m = parsed->AsMap();
  const Value& count = base::member(m, "match_counter");
  // Held below 9e18, so counting on from it never passes the int64 range.
  int64_t n = std::min(count.IsDouble() ? base::SaturateToInt64(count.AsDouble()) : base::anyInt(count),
                       int64_t{9'000'000'000'000'000'000});
  auto when = base::ParseRFC3339(text(m, "updated_at"));
  if (n <= 0 || !when) return;
  auto age = now - *when;
  if (age < -5min || age > 6h) return;
  std::lock_guard lk(mu_);
  value_ = n;
  logger_->Info("audio match counter restored after restart",
                {{"match_counter", static_cast<long long>(n)}, {"last_counted", base::FormatRFC3339(*when)}});
}

int64_t AudioCounter::value() const {
  std::lock_guard lk(mu_);
  return value_;
}

int64_t AudioCounter::advance(base::TimePoint now) {
  std::lock_guard lk(mu_);
  ++value_;
  saveLocked(now);
  return value_;
}

void AudioCounter::reset(base::TimePoint now) {
  std::lock_guard lk(mu_);
  value_ = 0;
  saveLocked(now);
}

void AudioCounter::saveLocked(base::TimePoint now) {
  if (path_.empty()) return;
  Value doc(Map{{"match_counter", value_},
                {"updated_at", base::FormatRFC3339(now, base::Zone::Local, base::Fraction::NanosTrimmed)}});
  if (auto st = base::SaveJSONAtomic(path_, doc); !st)
    logger_->Warn("could not save the audio match counter", {{"error", st.error()}});
}

}  // namespace velmora::integrations
