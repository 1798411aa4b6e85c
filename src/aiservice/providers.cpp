/*
 * Sends one prompt to the OpenAI or Anthropic HTTP API and turns the JSON reply into answer text
 * with its id and model. Both calls check the key, build a body and go through providerJSON, which
 * reports transport, size, parse and HTTP status failures in one reply structure. OpenAI requests
 * may instead run in the background, where the response is created and then polled until it ends.
 * Failures of the exchange become user-facing errors through providerError, which prefers the
 * provider's own message. The methods are const and keep the state of a request in local values.
 */
#include "aiservice/providers.h"

#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"
#include "externalapi/baseurl.h"

namespace velmora::aiservice {

namespace {

using base::List;
using base::Map;
using base::Value;

// Texts of a provider that reach an error are kept to this size.
constexpr size_t kMaxProviderText = 4096;

// Attaches the error without dropping the status and body already collected, which providerError
// reads later.
ProviderReply failed(ProviderReply r, base::Error err) {
  r.err = std::move(err);
  return r;
}

}  // namespace

// The provider's own error.message wins over the local error text, which fills in when the body
// has none, as after a connection failure. The text is cut because it comes from outside and can
// have any length.
base::Error providerError(std::string_view provider, const ProviderReply& r) {
  std::string message;
  if (r.reply)
    if (const Map* e = base::mapMember(*r.reply, "error")) message = base::textMember(*e, "message");
  if (message.empty() && r.err) message = r.err->Text();
  message = base::CleanCut(message, kMaxProviderText);
  base::Error out = base::Errorf("{} APIエラー (HTTP {}): {}", provider, r.status, message);
  // Keep a refused background request recognisable.
  if (r.err && r.err->Is(ErrBackgroundUnsupported)) out = out.WithKind(ErrBackgroundUnsupported);
  return out;
}

// A non-empty top-level output_text is taken as the whole answer. Otherwise the text parts of the
// output items are joined in order, and entries of an unexpected shape are skipped. A refusal part
// fails the call even when text was gathered before it.
base::Result<std::string> extractOpenAIOutput(const Map& reply) {
  std::string direct = base::TrimSpace(base::textOrEmpty(base::member(reply, "output_text")));
  if (!direct.empty()) return direct;
  std::string answer;
  if (const List* output = base::member(reply, "output").IfList())
    for (const auto& item : *output) {
      const Map* im = item.IfMap();
      if (!im) continue;
      const List* content = base::member(*im, "content").IfList();
      if (!content) continue;
      for (const auto& part : *content) {
        const Map* pm = part.IfMap();
        if (!pm) continue;
        std::string type = base::textMember(*pm, "type");
        if (type == "refusal") return base::Fail(base::CleanCut(base::textOrEmpty(base::member(*pm, "refusal")), kMaxProviderText));
        if (type == "output_text" || type == "text") answer += base::TrimSpace(base::textOrEmpty(base::member(*pm, "text")));
      }
    }
  if (!answer.empty()) return answer;
  return base::Fail("OpenAIの分析テキストがレスポンスに含まれていません");
}

// In "auto" the choice follows the model name, ignoring case: "o1-pro" goes to the background and
// "gpt-4o" does not. "off" gives false for any model.
bool openAIUsesBackground(std::string_view mode, std::string_view model) {
  if (mode == "always") return true;
  return mode == "auto" && base::ToLower(model).find("pro") != std::string::npos;
}

// A null logger is replaced by a discarding one, so later uses of logger_ need no check.
Providers::Providers(base::LoggerPtr logger, ProviderOptions options)
    : logger_(logger ? std::move(logger) : base::Logger::Discard()),
      options_(std::move(options)),
      client_(std::chrono::seconds(900)) {}

// On return without err, reply holds a JSON object; callers rely on this and dereference it
// unchecked. With err set, status and reply hold whatever was received before the failure.
ProviderReply Providers::providerJSON(const base::Context& ctx, const std::string& method, const std::string& url,
                                      const std::vector<externalapi::Header>& headers,
                                      const std::optional<Value>& body) const {
  externalapi::HttpRequest req;
  req.method = method;
  req.url = url;
  if (body) {
    req.body = base::WriteJSON(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.headers.emplace_back("Accept", "application/json");
  req.headers.insert(req.headers.end(), headers.begin(), headers.end());
  ProviderReply out;
  auto resp = client_.Do(ctx, req, kMaxProviderReply);
  if (!resp) return failed(std::move(out), resp.error());
  out.status = resp->status;
  // Read errors and oversized replies are reported before parsing, so they are not mistaken for
  // malformed JSON.
  if (resp->read_error) return failed(std::move(out), *resp->read_error);
  if (resp->truncated) return failed(std::move(out), base::Error("AI APIの応答が大きすぎます"));
  auto parsed = base::ParseJSON(resp->body, base::NumberMode::Double);
  if (!parsed || !parsed->IsMap())
    return failed(std::move(out), base::Error("AI APIのレスポンスをJSONとして解析できませんでした"));
  // The body is stored before the status is judged. A 429 with a JSON body thus keeps the
  // provider's message for providerError, while a 502 with an HTML page ends in the parse error
  // above, with its status kept.
  out.reply = std::move(parsed->AsMap());
  if (out.status >= 300) return failed(std::move(out), base::Errorf("HTTP {}", out.status));
  return out;
}

// Creates a background response and polls it until it finishes, fails or the caller's context
// ends. The body is taken by value, so the fields added here do not reach the normal request that
// callOpenAI may send afterwards.
ProviderReply Providers::openAIBackgroundResponse(const base::Context& ctx, const std::string& baseURL,
                                                  const std::vector<externalapi::Header>& headers, Map body) const {
  body["background"] = true;
  // Polling fetches the response by id, which needs it to be stored at the provider.
  body["store"] = true;
  ProviderReply current = providerJSON(ctx, "POST", baseURL + "/responses", headers, Value(std::move(body)));
  if (current.err) {
    // Any 4xx on creation gets this kind, which callOpenAI checks to decide on a normal request.
    // Connection failures and 5xx replies keep their own kind.
    if (current.status >= 400 && current.status <= 499) current.err = current.err->WithKind(ErrBackgroundUnsupported);
    return current;
  }
  // The id is taken once from the creation reply, since current is replaced by later polls.
  const std::string id = base::textMember(*current.reply, "id");
  int failures = 0;
  while (true) {
    std::string status = base::textMember(*current.reply, "status");
    // A reply without a status counts as finished, just like "completed"; its text is checked
    // later by extractOpenAIOutput.
    if (status.empty() || status == "completed") return current;
    if (status == "incomplete") {
      std::string reason;
      if (const Map* d = base::mapMember(*current.reply, "incomplete_details")) reason = base::textMember(*d, "reason");
      if (reason.empty()) reason = "理由不明";
      return failed(std::move(current), base::Error("OpenAIの応答が途中で打ち切られました（" + base::CleanCut(reason, 256) + "）"));
    }
    if (status != "queued" && status != "in_progress")
      return failed(std::move(current), base::Error("OpenAIのバックグラウンド応答が完了しませんでした（status: " +
                                                    base::CleanCut(status, 256) + "）"));
    // Checked only now because the id is needed just for polling; a response already completed on
    // creation is accepted without one.
    if (id.empty()) return failed(std::move(current), base::Error("OpenAIのバックグラウンド応答にIDがありません"));
    // A false return means ctx ended during the wait. The cancel request therefore runs on a fresh
    // context with its own limit, as one derived from ctx would already be over.
    if (!base::SleepFor(ctx, options_.pollInterval)) {
      // The caller gave up: stop the work at the provider, whatever the answer.
      auto [cancelCtx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.cancelLimit);
      (void)providerJSON(cancelCtx, "POST", baseURL + "/responses/" + externalapi::PathEscape(id) + "/cancel", headers,
                         std::nullopt);
      return failed(std::move(current), ctx.Err().value_or(base::Error(base::ErrCanceled)));
    }
    ProviderReply next =
        providerJSON(ctx, "GET", baseURL + "/responses/" + externalapi::PathEscape(id), headers, std::nullopt);
    // A good poll resets the count, so maxPollFailures limits failures in a row, not the total
    // over a long response.
    if (!next.err) {
      current = std::move(next);
      failures = 0;
      continue;
    }
    // A 4xx on a poll ends the wait at once, without being marked as unsupported, so callOpenAI
    // does not send the prompt a second time.
    if (next.status >= 400 && next.status <= 499) return next;
    // Other failures, such as a lost connection or a 5xx, are retried after the next pause while
    // current keeps its last good state. With a limit of 3, the first two are tolerated and the
    // third is returned.
    if (++failures >= options_.maxPollFailures) return next;
  }
}

// Checks the key and base URL before anything is sent, then uses the background or a normal
// request. Both paths leave their result in r, so error handling and text extraction are shared.
base::Result<Answer> Providers::callOpenAI(const base::Context& ctx, const Map& settings, const std::string& model,
                                           const std::string& effort, const std::string& instructions,
                                           const std::string& input) const {
  std::string key = base::TrimSpace(base::textOrEmpty(base::member(settings, "api_key")));
  if (key.empty()) return base::Fail("OpenAI APIキーが設定されていません");
  auto baseURL = externalapi::NormalizeOpenAIBaseURL(base::textOrEmpty(base::member(settings, "base_url")),
                                                     kDefaultOpenAIBaseURL);
  if (!baseURL) return base::Fail(baseURL.error());
  Map body{{"model", model}, {"instructions", instructions}, {"input", input}, {"max_output_tokens", kMaxOutputTokens}};
  // With an empty effort the field is left out, which leaves the choice to the provider.
  if (!effort.empty()) body["reasoning"] = Map{{"effort", effort}};
  std::vector<externalapi::Header> headers{{"Authorization", "Bearer " + key}};
  std::string mode = base::ToLower(base::TrimSpace(base::textOrEmpty(base::member(settings, "background_mode"))));
  // An unset or unknown mode behaves as "auto".
  if (mode != "auto" && mode != "always" && mode != "off") mode = "auto";

  ProviderReply r;
  bool plain = true;
  if (openAIUsesBackground(mode, model)) {
    r = openAIBackgroundResponse(ctx, *baseURL, headers, body);
    plain = false;
    // Only "auto" falls back to a normal request; with "always" the rejection is returned to the
    // caller.
    if (r.err && r.err->Is(ErrBackgroundUnsupported) && mode == "auto") {
      logger_->Warn("OpenAI background mode was rejected; sending a normal request",
                    {{"error", providerError("OpenAI", r)}});
      plain = true;
    }
  }
  if (plain) r = providerJSON(ctx, "POST", *baseURL + "/responses", headers, Value(body));
  if (r.err) return base::Fail(providerError("OpenAI", r));
  auto text = extractOpenAIOutput(*r.reply);
  if (!text) return base::Fail(text.error());
  return Answer{base::textMember(*r.reply, "id"), base::textMember(*r.reply, "model"), *text};
}

// Sends one user message with a system prompt. The stop reason is checked before the text is read,
// so an answer cut at the token limit is not returned as complete.
base::Result<Answer> Providers::callAnthropic(const base::Context& ctx, const Map& settings, const std::string& model,
                                              const std::string& effort, const std::string& system,
                                              const std::string& user) const {
  std::string key = base::TrimSpace(base::textOrEmpty(base::member(settings, "anthropic_api_key")));
  if (key.empty()) return base::Fail("Anthropic APIキーが設定されていません");
  Map body{{"model", model},
           {"max_tokens", kMaxOutputTokens},
           {"system", system},
           {"thinking", Map{{"type", "adaptive"}}},
           {"messages", List{Map{{"role", "user"}, {"content", user}}}}};
  std::string sent;
  // "none" and "minimal" are sent as "low", the lowest level used here. An effort outside the two
  // lists, including an empty one, sends no output_config at all.
  if (effort == "none" || effort == "minimal")
    sent = "low";
  else if (effort == "low" || effort == "medium" || effort == "high" || effort == "xhigh")
    sent = effort;
  if (!sent.empty()) body["output_config"] = Map{{"effort", sent}};
  std::vector<externalapi::Header> headers{{"anthropic-version", "2023-06-01"}, {"x-api-key", key}};
  ProviderReply r = providerJSON(ctx, "POST", options_.anthropicBase + "/v1/messages", headers, Value(body));
  if (r.err) return base::Fail(providerError("Anthropic", r));
  std::string stop = base::textMember(*r.reply, "stop_reason");
  if (stop == "refusal") return base::Fail("Anthropicが分析を拒否しました");
  if (stop == "max_tokens") return base::Fail("Anthropicの分析が出力トークン上限に達し、途中で打ち切られました。");
  std::string answer;
  // The reply can also hold thinking blocks, since thinking is requested above; only blocks of
  // type "text" go into the answer.
  if (const List* content = base::member(*r.reply, "content").IfList())
    for (const auto& block : *content)
      if (const Map* b = block.IfMap(); b && base::textMember(*b, "type") == "text")
        answer += base::TrimSpace(base::textOrEmpty(base::member(*b, "text")));
  if (base::TrimSpace(answer).empty()) return base::Fail("Anthropicの分析テキストが空でした");
  return Answer{base::textMember(*r.reply, "id"), base::textMember(*r.reply, "model"), answer};
}

}  // namespace velmora::aiservice
