// The AI settings: defaults from the environment, the file, the rules every value is
// kept in, the masked copy and the update.
#include <cstdlib>

#include "aiservice/service.h"
#include "base/convert.h"
#include "base/strings.h"
#include "externalapi/baseurl.h"
#include "securestore/securestore.h"

namespace velmora::aiservice {

namespace {

using base::Map;
using base::Value;

// Both names are handed to securestore on load and on save, and publicSettings masks them. A
// further secret setting has to be listed here too.
const std::vector<std::string> kSecrets = {"api_key", "anthropic_api_key"};
const std::vector<std::string_view> kEfforts = {"", "none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
const std::vector<std::string_view> kModes = {"auto", "always", "off"};

// Tries three candidates in order: the trimmed, lower-cased value, then the fallback, then last.
// With kModes, " OFF " gives "off"; "sometimes" with fallback "always" gives "always"; with an
// unlisted fallback it gives "auto". Since kEfforts contains the empty string, a blank effort is
// accepted as blank instead of taking the fallback.
std::string oneOf(const Value& v, std::string_view fallback, const std::vector<std::string_view>& set,
                  std::string_view last) {
  std::string s = base::ToLower(base::TrimSpace(base::textOrEmpty(v)));
  for (auto e : set)
    if (s == e) return s;
  // The fallback is compared exactly, without trimming or lower-casing.
  for (auto e : set)
    if (fallback == e) return std::string(fallback);
  return std::string(last);
}

// Values from the environment enter here unchecked; New applies the rules for backend, effort,
// mode, base URL and event limit after loading.
Map defaultSettings() {
  return Map{{"backend", envDefault("OPENAI_MATCH_ANALYSIS_BACKEND", "codex")},
             {"api_key", envDefault("OPENAI_API_KEY", "")},
             {"model", envDefault("OPENAI_MATCH_ANALYSIS_MODEL", kDefaultOpenAIModel)},
             {"base_url", envDefault("OPENAI_BASE_URL", kDefaultOpenAIBaseURL)},
             {"anthropic_api_key", envDefault("ANTHROPIC_API_KEY", "")},
             {"anthropic_model", envDefault("ANTHROPIC_MATCH_ANALYSIS_MODEL", kDefaultAnthropicModel)},
             {"reasoning_effort", envDefault("OPENAI_MATCH_ANALYSIS_REASONING_EFFORT", "high")},
             {"background_mode", envDefault("OPENAI_MATCH_ANALYSIS_BACKGROUND_MODE", "auto")},
             {"max_combat_events", 180},
             {"discord_auto_send", false},
             {"tts_after_discord", false},
             {"speech_max_chars", 400},
             {"tts_voice", ""},
             {"tts_style", ""}};
}

// Where an endpoint override is unusable the public address serves.
std::string endpointFromEnv(std::string_view name, std::string_view def, const base::LoggerPtr& logger) {
  // With an empty default, unset and blank variables look the same, and both take the public
  // address without a warning.
  std::string raw = envDefault(name, "");
  if (raw.empty()) return std::string(def);
  auto url = externalapi::NormalizeBaseURL(raw);
  if (!url || url->empty()) {
    // The warning names the variable but leaves out the rejected text.
    if (logger) logger->Warn("invalid endpoint setting; using the public address", {{"variable", std::string(name)}});
    return std::string(def);
  }
  return *url;
}

}  // namespace

// updateSettings copies just these keys out of a request and drops the rest, so a setting absent
// from this list cannot be changed through it.
const std::vector<std::string> kSettingsKeys = {
    "backend",         "api_key",          "model",          "base_url",          "anthropic_api_key",
    "anthropic_model", "reasoning_effort", "background_mode", "max_combat_events", "discord_auto_send",
    "tts_after_discord", "speech_max_chars", "tts_voice",     "tts_style"};

// A variable that is unset or holds just whitespace counts as missing; otherwise the trimmed value
// is returned.
std::string envDefault(std::string_view name, std::string_view def) {
  // getenv needs a terminated string, which a string_view does not guarantee, hence the temporary
  // copy.
  const char* v = std::getenv(std::string(name).c_str());
  std::string s = v ? base::TrimSpace(v) : "";
  return s.empty() ? std::string(def) : s;
}

Options OptionsFromEnvironment(const base::LoggerPtr& logger) {
  Options o;
  o.codexExecutable = envDefault("CODEX_CLI_PATH", "codex");
  o.providers.anthropicBase = endpointFromEnv(kAnthropicBaseEnv, kDefaultAnthropicBaseURL, logger);
  o.npmRegistry = endpointFromEnv(kNpmRegistryEnv, kDefaultNpmRegistry, logger);
  return o;
}

// Unlike effort and mode, there is no fallback to the stored choice: an unknown backend in an
// update selects "codex".
std::string normalizeAnalysisBackend(const Value& v) {
  std::string s = base::ToLower(base::TrimSpace(base::textOrEmpty(v)));
  return s == "codex" || s == "openai_api" || s == "anthropic_api" ? s : "codex";
}

std::string normalizeAnalysisEffort(const Value& v, std::string_view fallback) {
  return oneOf(v, fallback, kEfforts, "high");
}

std::string normalizeBackgroundMode(const Value& v, std::string_view fallback) {
  return oneOf(v, fallback, kModes, "auto");
}

// Loads, normalises and saves the settings before building the clients, so the file and memory
// start out equal. A failure at any step returns an error and no manager.
base::Result<std::shared_ptr<AnalysisManager>> AnalysisManager::New(const std::filesystem::path& config_dir,
                                                                    base::LoggerPtr logger, Options options) {
  std::shared_ptr<AnalysisManager> m(new AnalysisManager());
  m->logger_ = logger ? logger : base::Logger::Discard();
  m->path_ = config_dir / kSettingsFileName;
  m->npmRegistry_ = options.npmRegistry;

  auto loaded = securestore::LoadRecovering(m->path_, defaultSettings(), kSecrets);
  if (!loaded) return base::Fail(base::Wrapf(loaded.error(), "load match analysis settings"));
  securestore::LogRecovered(m->logger_, m->path_, loaded->cleared, loaded->moved_to);
  Map s = std::move(loaded->settings);
  s["backend"] = normalizeAnalysisBackend(base::member(s, "backend"));
  s["reasoning_effort"] = normalizeAnalysisEffort(base::member(s, "reasoning_effort"), "high");
  s["background_mode"] = normalizeBackgroundMode(base::member(s, "background_mode"), "auto");
  auto url = externalapi::NormalizeOpenAIBaseURL(base::textOrEmpty(base::member(s, "base_url")), kDefaultOpenAIBaseURL);
  if (url) {
    s["base_url"] = *url;
  } else {
    // The key is never sent to an address the operator did not confirm.
    m->logger_->Warn("invalid saved OpenAI base URL; using default", {{"error", url.error()}});
    // Key and address are reset together; the Anthropic key is kept, because this address is not
    // its endpoint.
    s["api_key"] = "";
    s["base_url"] = std::string(kDefaultOpenAIBaseURL);
  }
  s["max_combat_events"] = base::boundedAnyInt(base::member(s, "max_combat_events"), 180, 20, 500);
  // Saving at once writes the corrected values back, and a failed write stops construction.
  if (auto st = securestore::Save(m->path_, s, kSecrets); !st) return base::Fail(st.error());
  m->settings_ = std::move(s);

  auto codex = codexapp::Client::New(options.codexExecutable, options.codexWorkDir, m->logger_);
  if (!codex) return base::Fail(codex.error());
  m->codex_ = *codex;
  m->providers_ = std::make_unique<Providers>(m->logger_, options.providers);
  // The context descends from Background, so it is tied to no caller's request and ends through
  // stop_.
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  m->background_ = ctx;
  m->stop_ = stop;
  m->tasks_ = std::make_unique<base::TaskGroup>(m->logger_);
  return m;
}

// A stored key "abc" comes out as api_key "***" with api_key_set true; a missing one as "" and
// false. updateSettings reads "***" as "keep the stored key", so a client can send this copy back
// unchanged.
Map AnalysisManager::publicSettings() const {
  std::shared_lock lk(mu_);
  Map out = base::cloneMap(settings_);
  for (const auto& key : kSecrets) {
    bool set = !base::textOrEmpty(base::member(settings_, key)).empty();
    out[key] = set ? "***" : "";
    out[key + "_set"] = set;
  }
  return out;
}

// Holds the real keys, unlike publicSettings, so the result must not go to a client.
Map AnalysisManager::settingsSnapshot() const {
  std::shared_lock lk(mu_);
  return base::cloneMap(settings_);
}

std::string AnalysisManager::chosenBackend() const {
  std::shared_lock lk(mu_);
  return normalizeAnalysisBackend(base::member(settings_, "backend"));
}

// The exclusive lock is held from the first read of settings_ through the save, so two updates
// cannot overwrite each other's changes.
base::Status AnalysisManager::updateSettings(const Map& request) {
  std::unique_lock lk(mu_);
  Map in;
  for (const auto& key : kSettingsKeys)
    if (const Value* v = base::findMember(request, key)) in[key] = *v;

  auto keyText = [](const Value& v) { return base::TrimSpace(base::textOrEmpty(v)); };
  // Must run before the secrets loop, which turns "***" into the stored key. If a request changes
  // the address and sends "***", a blank or no api_key, the key is emptied here and does not
  // follow to the new address; a newly typed key is kept.
  if (const Value* raw = base::findMember(in, "base_url")) {
    auto url = externalapi::NormalizeOpenAIBaseURL(base::textOrEmpty(*raw), kDefaultOpenAIBaseURL);
    if (!url) return base::Fail(url.error());
    in["base_url"] = *url;
    if (*url != base::textOrEmpty(base::member(settings_, "base_url"))) {
      const Value* k = base::findMember(in, "api_key");
      if (!k || keyText(*k) == "***" || keyText(*k).empty()) in["api_key"] = "";
    }
  }
  for (const auto& key : kSecrets) {
    // The contains check matters because indexing would add an empty entry, and the merge below
    // would then erase a secret the request never mentioned.
    Value* v = in.contains(key) ? &in[key] : nullptr;
    if (!v) continue;
    // A blank text deletes the stored key; "***" restores it.
    std::string text = keyText(*v);
    *v = text == "***" ? Value(base::textOrEmpty(base::member(settings_, key))) : Value(text);
  }
  // base_url and the two secrets have no branch, as they were settled above.
  for (auto& [key, v] : in) {
    if (key == "backend")
      v = normalizeAnalysisBackend(v);
    else if (key == "reasoning_effort")
      v = normalizeAnalysisEffort(v, base::textOrEmpty(base::member(settings_, "reasoning_effort")));
    else if (key == "background_mode")
      v = normalizeBackgroundMode(v, base::textOrEmpty(base::member(settings_, "background_mode")));
    else if (key == "max_combat_events")
      v = base::boundedAnyInt(v, base::boundedAnyInt(base::member(settings_, key), 180, 20, 500), 20, 500);
    else if (key == "speech_max_chars")
      v = base::boundedAnyInt(v, base::boundedAnyInt(base::member(settings_, key), 400, 100, 1000), 100, 1000);
    else if (key == "model" || key == "anthropic_model") {
      std::string text = base::TrimSpace(base::textOrEmpty(v));
      // A blank model name returns to the built-in default, not to the environment's value or the
      // stored one.
      v = !text.empty() ? text : std::string(key == "model" ? kDefaultOpenAIModel : kDefaultAnthropicModel);
    } else if (key == "discord_auto_send" || key == "tts_after_discord")
      v = v.IsBool() && v.AsBool();
    else if (key == "tts_voice")
      v = std::string(base::CutRunes(base::TrimSpace(base::textOrEmpty(v)), 64));
    else if (key == "tts_style")
      v = std::string(base::CutRunes(base::TrimSpace(base::textOrEmpty(v)), 200));
  }
  // Changes go into a copy that replaces settings_ after the save succeeds, so a failed write
  // leaves the values in memory as they were.
  Map next = base::cloneMap(settings_);
  for (auto& [key, v] : in) next[key] = std::move(v);
  if (auto st = securestore::Save(path_, next, kSecrets); !st) return base::Fail(st.error());
  settings_ = std::move(next);
  return {};
}

}  // namespace velmora::aiservice
