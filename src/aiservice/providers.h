// Providers: the calls to the OpenAI Responses API (or an OpenAI-compatible service at
// the configured base URL) and the Anthropic Messages API, over the one outside HTTP
// client with a 900 s limit per exchange and no redirects followed.
//
// An OpenAI request may take the long-running "background" form: the reply is polled
// every few seconds until it completes, a few failed polls in a row end it, and when
// the caller's context ends the request is cancelled at the provider. Answers and
// error texts taken from replies are valid UTF-8 and bounded in size.
//
// Thread-safe: calls hold no lock and may run side by side.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/value.h"
#include "externalapi/http_client.h"

namespace velmora::aiservice {

inline constexpr std::string_view kDefaultOpenAIBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultAnthropicBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicBaseEnv = "HOLLOWFALL_ANTHROPIC_BASE_URL";
inline constexpr int kMaxOutputTokens = 24000;
inline constexpr size_t kMaxProviderReply = 10u << 20;

// A refused background request (a 4xx reply to its first POST); "auto" falls back.
inline const base::ErrorKind ErrBackgroundUnsupported{"background request refused"};

struct ProviderOptions {
  std::string anthropicBase{kDefaultAnthropicBaseURL};  // "/v1/messages" is appended
  std::chrono::nanoseconds pollInterval = std::chrono::seconds(3);
  std::chrono::nanoseconds cancelLimit = std::chrono::seconds(10);
  int maxPollFailures = 5;
};

// One JSON exchange: the reply object (when one came), the status (0 without a reply)
// and the error.
struct ProviderReply {
  std::optional<base::Map> reply;
  int status = 0;
  std::optional<base::Error> err;
};

// A backend's answer.
struct Answer {
  std::string responseID;
  std::string model;
  std::string text;
};

// "%s APIエラー (HTTP %d): %s" with the reply's "error"."message" or the error's text.
base::Error providerError(std::string_view provider, const ProviderReply& r);
// The answer text of an OpenAI reply, or the refusal or missing-text error.
base::Result<std::string> extractOpenAIOutput(const base::Map& reply);
// Whether the background form is used for a mode and model.
bool openAIUsesBackground(std::string_view mode, std::string_view model);

class Providers {
 public:
  Providers(base::LoggerPtr logger, ProviderOptions options);

  ProviderReply providerJSON(const base::Context& ctx, const std::string& method, const std::string& url,
                             const std::vector<externalapi::Header>& headers, const std::optional<base::Value>& body) const;
  // settings: a snapshot of the AI settings.
  base::Result<Answer> callOpenAI(const base::Context& ctx, const base::Map& settings, const std::string& model,
                                  const std::string& effort, const std::string& instructions,
                                  const std::string& input) const;
  ProviderReply openAIBackgroundResponse(const base::Context& ctx, const std::string& baseURL,
                                         const std::vector<externalapi::Header>& headers, base::Map body) const;
  base::Result<Answer> callAnthropic(const base::Context& ctx, const base::Map& settings, const std::string& model,
                                     const std::string& effort, const std::string& system,
                                     const std::string& user) const;

  const externalapi::HttpClient& client() const { return client_; }

 private:
  base::LoggerPtr logger_;
  ProviderOptions options_;
  externalapi::HttpClient client_;
};

}  // namespace velmora::aiservice
