/*
 * Checks base URLs typed by an operator, rebuilds them in a normal form, and uses that form to
 * decide what becomes of the stored key. NormalizeBaseURL is the core: PrepareUpdate calls it
 * before a change is merged, Sanitize on settings already stored. Because both work with its
 * results and not the typed text, a host in capitals does not count as a new address.
 * NormalizeOpenAIBaseURL is a separate path with its own messages and somewhat different rules.
 */
#include "externalapi/baseurl.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/convert.h"
#include "base/loopback.h"
#include "base/strings.h"

namespace velmora::externalapi {
namespace {

using base::Map;
using base::Value;

// The tests compare these messages as whole texts, so a reworded one must be changed there too.
constexpr const char* kBadChars = "API URLに使用できない文字またはquery/fragmentが含まれています。";
constexpr const char* kBadForm = "API URLの形式が不正です。";
constexpr const char* kUserInfo = "API URLにユーザー情報を含めることはできません。";
constexpr const char* kScheme = "API URLはHTTPSで指定してください。";
constexpr const char* kLoopbackOnly = "HTTPは127.0.0.0/8または::1のliteral loopback接続だけ使用できます。";
constexpr const char* kPort = "API URLのポート番号が不正です。";


// Only an address written as such counts: a name such as "localhost" could resolve
// anywhere, and plain HTTP must never leave the machine.
bool IsLiteralLoopback(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: {
      auto a = u.host_ipv6_address();
      if (a.is_loopback()) return true;
      return a.is_v4_mapped() && a.to_bytes()[12] == 127;
    }
    default:
      return false;
  }
}

}  // namespace

base::Result<std::string> NormalizeBaseURL(std::string_view raw) {
  std::string s = base::TrimSpace(raw);
  if (s.empty()) return std::string();
  // Runs after the trim, so blanks around the text are accepted and one inside is not. With '?'
  // and '#' refused here, the result below can be built without a query or fragment and lose
  // nothing.
  if (s.find_first_of("?#\\ \t\r\n") != std::string::npos) return base::Fail(kBadChars);

  auto parsed = boost::urls::parse_uri(s);
  // A path right after the authority must begin with "/": "host:abc" is a bad port,
  // not the host "host" and the path "abc".
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() ||
      (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with("/")))
    return base::Fail(kBadForm);
  const boost::urls::url_view& u = *parsed;
  if (u.has_userinfo()) return base::Fail(kUserInfo);

  std::string scheme = base::ToLower(std::string_view(u.scheme()));
  if (scheme != "http" && scheme != "https") return base::Fail(kScheme);
  if (scheme == "http" && !IsLiteralLoopback(u)) return base::Fail(kLoopbackOnly);

  std::string port(u.port());
  if (!port.empty()) {
    auto n = base::ParseInt64(port);
    if (!n || port[0] == '+' || port[0] == '-' || *n < 1 || *n > 65535) return base::Fail(kPort);
  }

  std::string out = scheme + "://" + base::ToLower(std::string_view(u.encoded_host()));
  bool default_port = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  if (!port.empty() && !default_port) out += ":" + port;
  // The path keeps its letter case, unlike the scheme and host. A lone "/" shrinks to nothing.
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  return out + path;
}

// Unlike NormalizeBaseURL, this keeps the host's letter case and an explicit default port, and
// reports user information as a malformed URL. The fallback goes through the same checks as typed
// text; if both are blank, the empty string fails to parse and gives the form error.
base::Result<std::string> NormalizeOpenAIBaseURL(std::string_view raw, std::string_view fallback) {
  std::string s = base::TrimSpace(raw);
  if (s.empty()) s = base::TrimSpace(fallback);
  if (s.find_first_of("?#\\ \t\r\n") != std::string::npos)
    return base::Fail("OpenAI base URLに使用できない文字またはquery/fragmentが含まれています");
  auto parsed = boost::urls::parse_uri(s);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo() ||
      parsed->has_query() || parsed->has_fragment() ||
      (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with("/")))
    return base::Fail("OpenAI base URLの形式が不正です");
  const boost::urls::url_view& u = *parsed;
  std::string scheme = base::ToLower(std::string_view(u.scheme()));
  if (scheme != "http" && scheme != "https") return base::Fail("OpenAI base URLはHTTPS URLを指定してください");
  if (scheme == "http") {
    // The loopback names exactly: "localhost." is the absolute name, which a resolver
    // may look up outside the machine, and the key would go to it in clear.
    if (!base::IsLoopbackName(std::string_view(u.encoded_host())) && !IsLiteralLoopback(u))
      return base::Fail("HTTPはlocalhost/loopbackのOpenAI互換APIでのみ使用できます");
  }
  std::string port(u.port());
  if (u.has_port()) {
    auto n = base::ParseInt64(port);
    if (port.empty() || !n || port[0] == '+' || port[0] == '-' || *n < 1 || *n > 65535)
      return base::Fail("OpenAI base URLのポート番号が不正です");
  }
  std::string out = scheme + "://" + std::string(u.encoded_host_and_port());
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  return out + path;
}

base::Result<Map> PrepareUpdate(const Map& current, const Map& patch) {
  Map out = patch;
  auto cur = NormalizeBaseURL(base::textMember(current, "api_base_url"));
  // A stored URL that breaks the rules counts as "", so a valid, non-blank URL in the patch is
  // then a change.
  std::string current_url = cur ? *cur : std::string();

  bool changes = false;
  if (auto it = patch.find("api_base_url"); it != patch.end()) {
    // A value that is not text is treated as blank, which is a change if an address was stored.
    auto next = NormalizeBaseURL(it->second.IsText() ? it->second.AsText() : std::string());
    if (!next) return base::Fail(next.error());
    changes = *next != current_url;
    out.insert_or_assign("api_base_url", Value(*next));
  }
  std::string key;
  bool has_key_text = false;
  if (auto it = patch.find("api_key"); it != patch.end() && it->second.IsText()) {
    key = base::TrimSpace(it->second.AsText());
    has_key_text = true;
  }
  bool new_key = has_key_text && !key.empty() && key != "***";

  if (changes && !new_key) {
    // Written even when the patch has no key: merging a patch without one would leave the old key
    // beside the new address.
    out.insert_or_assign("api_key", Value(""));
  } else if (has_key_text && key == "***") {
    auto it = current.find("api_key");
    out.insert_or_assign("api_key", it != current.end() ? it->second : Value(""));
  }
  return out;
}

bool Sanitize(Map& values) {
  std::string stored = base::textMember(values, "api_base_url");
  auto norm = NormalizeBaseURL(stored);
  if (!norm) {
    values.insert_or_assign("api_base_url", Value(""));
    values.insert_or_assign("api_key", Value(""));
    if (values.contains("enabled")) values.insert_or_assign("enabled", Value(false));
    return true;
  }
  // The trimmed form is stored, but the result compares with the trimmed text, so blanks around
  // the URL are removed without being reported.
  values.insert_or_assign("api_base_url", Value(*norm));
  return *norm != base::TrimSpace(stored);
}

}  // namespace velmora::externalapi
