#include "httpapi/helpers.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/assets.h"
#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace velmora::httpapi {

using base::Value;

namespace {

enum class DecStatus { Ok, Syntax, Range };

// strconv.ParseInt(s, 10, 64): an optional sign, then digits only.
std::pair<int64_t, DecStatus> ParseDecimal(std::string_view s) {
  if (s.empty()) return {0, DecStatus::Syntax};
  bool neg = false;
  std::string_view d = s;
  if (d[0] == '+' || d[0] == '-') {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return {0, DecStatus::Syntax};
  for (char c : d)
    if (c < '0' || c > '9') return {0, DecStatus::Syntax};
  uint64_t v = 0;
  bool overflow = false;
  for (char c : d) {
    if (v > (UINT64_MAX - 9) / 10) {
      overflow = true;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (neg) {
    if (overflow || v > (uint64_t{1} << 63)) return {INT64_MIN, DecStatus::Range};
    return {static_cast<int64_t>(0 - v), DecStatus::Ok};
  }
  if (overflow || v > static_cast<uint64_t>(INT64_MAX)) return {INT64_MAX, DecStatus::Range};
  return {static_cast<int64_t>(v), DecStatus::Ok};
}

// float64 -> int64 as the conversion of the original platform gives it: truncation
// toward zero, and the smallest int64 for NaN and values outside the range. Checked
// before the cast, which would be undefined in C++.
int64_t TruncateFloat(double f) {
  if (std::isnan(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(f);
}

bool WholeInRange(double f) {
  return std::isfinite(f) && f == std::trunc(f) && f >= -9223372036854775808.0 && f < 9223372036854775808.0;
}

// strconv.ParseFloat(s, 64): decimal or exponent form, hexadecimal floats and the
// words for infinity and NaN; out of range gives ±Inf with ok false.
std::pair<double, bool> ParseFloatText(std::string_view s) {
  if (s.empty()) return {0, false};
  std::string lower = base::ToLower(s);
  std::string_view w = lower;
  bool neg = false;
  std::string_view unsigned_w = w;
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) {
    neg = w[0] == '-';
    unsigned_w = w.substr(1);
  }
  if (unsigned_w == "inf" || unsigned_w == "infinity")
    return {neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity(), true};
  if (unsigned_w == "nan") return {std::numeric_limits<double>::quiet_NaN(), true};
  for (char c : unsigned_w) {
    bool okc = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-' || c == 'x' || c == 'p' ||
               (c >= 'a' && c <= 'f') || c == '_';
    if (!okc) return {0, false};
  }
  if (unsigned_w.empty() || unsigned_w.find('_') != std::string_view::npos) return {0, false};
  bool hex = unsigned_w.starts_with("0x");
  if (!hex) {
    // Plain decimal: digits with at most one point, then an optional exponent.
    for (char c : unsigned_w)
      if ((c >= 'a' && c <= 'f' && c != 'e') || c == 'x' || c == 'p') return {0, false};
  } else if (unsigned_w.find('p') == std::string_view::npos) {
    return {0, false};  // a hexadecimal float needs its binary exponent
  }
  std::string str(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(str.c_str(), &end);
  if (end != str.c_str() + str.size()) return {0, false};
  if (errno == ERANGE && std::isinf(v)) return {v, false};
  return {v, true};
}

bool AllFinite(const Value& v) {
  switch (v.type()) {
    case Value::Type::Double: return std::isfinite(v.AsDouble());
    case Value::Type::List:
      for (const auto& e : v.AsList())
        if (!AllFinite(e)) return false;
      return true;
    case Value::Type::Map:
      for (const auto& [k, e] : v.AsMap())
        if (!AllFinite(e)) return false;
      return true;
    default: return true;
  }
}

std::mutex g_launcher_mu;
std::function<base::Status(const std::string&)> g_launcher;

base::Status LaunchXdgOpen(const std::string& url) {
  // The desktop's own opener stands in for the system URL handler. It is started
  // without a shell and not waited for: an intermediate child starts it and exits at
  // once, so it belongs to init and no thread of ours has to collect it. A pipe that
  // closes on exec tells whether the start itself failed.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(fmt::format("exec: \"xdg-open\": {}", std::strerror(errno)));
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(fmt::format("fork: {}", std::strerror(e)));
  }
  if (mid == 0) {
    ::close(fds[0]);
    ::setsid();
    pid_t child = ::fork();
    if (child == 0) {
      ::execvp("xdg-open", const_cast<char* const*>(argv));
      int e = errno;
      (void)!::write(fds[1], &e, sizeof e);
      ::_exit(127);
    }
    ::_exit(child < 0 ? 1 : 0);
  }
  ::close(fds[1]);
  int st = 0;
  ::waitpid(mid, &st, 0);
  int err = 0;
  ssize_t n = ::read(fds[0], &err, sizeof err);
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof err))
    return base::Fail(fmt::format("exec: \"xdg-open\": {}", base::ToLower(std::strerror(err))));
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return base::Fail("could not start xdg-open");
  return {};
}

}  // namespace

// ---- Replies ---------------------------------------------------------------

void writeJSON(Reply& reply, int status, const Value& value) {
  reply.Header().Set("Content-Type", "application/json; charset=utf-8");
  if (!AllFinite(value)) {
    reply.WriteHeader(status);
    return;
  }
  std::string text = base::ReplyJSON(value);
  reply.WriteHeader(status);
  reply.Write(text);
}

void writeJSONText(Reply& reply, int status, std::string_view json) {
  reply.Header().Set("Content-Type", "application/json; charset=utf-8");
  reply.WriteHeader(status);
  reply.Write(json);
  reply.Write("\n");
}

void badJSON(Reply& reply, const base::Error& err) { badJSON(reply, err.Text()); }
void badJSON(Reply& reply, std::string_view text) {
  writeJSON(reply, 400, base::Map{{"success", false}, {"error", std::string(text)}});
}

void internalError(Reply& reply, const base::Error& err) {
  if (const auto& logger = reply.Logger()) logger->Error("request failed", {{"error", err}});
  writeJSON(reply, 500,
            base::Map{{"success", false},
                      {"error", std::string(kInternalErrorText)},
                      {"message", std::string(kInternalErrorText)}});
}

void renderTemplate(Reply& reply, std::string_view page,
                    const std::map<std::string, std::string>& replacements) {
  auto body = base::Asset("templates/" + std::string(page));
  if (!body) {
    internalError(reply, base::Errorf("open templates/{}: file does not exist", page));
    return;
  }
  std::string html(*body);
  for (const auto& [from, to] : replacements)
    if (!from.empty()) html = base::ReplaceAll(html, from, to);
  reply.Header().Set("Content-Type", "text/html; charset=utf-8");
  reply.WriteHeader(200);
  reply.Write(html);
}

void allowSlowResponse(Reply& reply, std::chrono::steady_clock::duration d) { reply.SetWriteDeadline(d); }

// ---- Request readers -------------------------------------------------------

base::Result<base::Map> readJSONObject(const Request& req) {
  auto body = req.ReadBody();
  if (!body) return base::Fail(std::string(kInvalidJSONBody));
  std::string_view text = *body;
  if (text.size() > (64u << 20)) return base::Fail(std::string(kInvalidJSONBody));
  // The first value decides null before anything after it is looked at.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (text.substr(i).starts_with("null")) return base::Fail(std::string(kJSONBodyMustBeObject));
  auto v = base::ParseJSON(text, base::NumberMode::AsWritten);
  if (!v || !v->IsMap()) return base::Fail(std::string(kInvalidJSONBody));
  return std::move(v->AsMap());
}

std::optional<int64_t> pathInt64(const Request& req, std::string_view name) {
  auto [n, st] = ParseDecimal(req.PathValue(name));
  if (st != DecStatus::Ok || n <= 0) return std::nullopt;
  return n;
}

int64_t boundedQueryInt(const Request& req, std::string_view name, int64_t def, int64_t lo, int64_t hi) {
  auto q = req.Query(name);
  if (!q) return def;
  auto [n, st] = ParseDecimal(*q);
  if (st != DecStatus::Ok) return def;
  if (n < lo) return lo;
  if (n > hi) return hi;
  return n;
}

std::string placeholders(int64_t count) {
  if (count <= 0) return "NULL";
  std::string out;
  out.reserve(static_cast<size_t>(count) * 2);
  for (int64_t i = 0; i < count; ++i) {
    if (i) out += ",";
    out += "?";
  }
  return out;
}

// ---- Files and desktop -----------------------------------------------------

base::Status saveJSONAtomic(const std::filesystem::path& path, const Value& value) {
  std::string text = base::WriteJSON(value, {.indent = true, .final_newline = true});
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto st = base::EnsureDir(dir); !st) return st;
  return base::WriteFileAtomic(path, text, 0600);
}

void SetBrowserLauncherForTesting(std::function<base::Status(const std::string&)> launcher) {
  std::lock_guard lk(g_launcher_mu);
  g_launcher = std::move(launcher);
}

base::Status openBrowserURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Fail("ログインURLが不正です");
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  std::string scheme(u.scheme());
  if ((scheme != "https" && scheme != "http") || u.encoded_host().empty()) return base::Fail("ログインURLが不正です");
  std::string text(u.buffer());
  std::function<base::Status(const std::string&)> launch;
  {
    std::lock_guard lk(g_launcher_mu);
    launch = g_launcher;
  }
  if (launch) return launch(text);
  return LaunchXdgOpen(text);
}

// ---- Value conversions -----------------------------------------------------

std::string textOrEmpty(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "";
    case Value::Type::Text: return base::TrimSpace(v.AsText());
    default: {
      std::string s = base::FormatValue(v);
      return s == "<nil>" ? "" : s;
    }
  }
}

std::pair<int64_t, bool> parseInteger(const Value& v) {
  switch (v.type()) {
    case Value::Type::Text: {
      auto [n, st] = ParseDecimal(base::TrimSpace(v.AsText()));
      return {n, st == DecStatus::Ok};
    }
    case Value::Type::Number: {
      auto [n, st] = ParseDecimal(v.AsNumber().text);
      return {n, st == DecStatus::Ok};
    }
    case Value::Type::Int: return {v.AsInt(), true};
    case Value::Type::Uint:
      if (v.AsUint() > static_cast<uint64_t>(INT64_MAX)) return {0, false};
      return {static_cast<int64_t>(v.AsUint()), true};
    case Value::Type::Double:
      if (!WholeInRange(v.AsDouble())) return {0, false};
      return {static_cast<int64_t>(v.AsDouble()), true};
    default: return {0, false};
  }
}

std::pair<bool, bool> parseBoolean(const Value& v) {
  switch (v.type()) {
    case Value::Type::Bool: return {v.AsBool(), true};
    case Value::Type::Text: {
      std::string s = base::ToLower(base::TrimSpace(v.AsText()));
      if (s == "1" || s == "true" || s == "yes" || s == "on") return {true, true};
      if (s == "0" || s == "false" || s == "no" || s == "off") return {false, true};
      return {false, false};
    }
    case Value::Type::Number:
      if (v.AsNumber().text == "1") return {true, true};
      if (v.AsNumber().text == "0") return {false, true};
      return {false, false};
    default: return {false, false};
  }
}

int boolInteger(const Value& v, bool def) {
  auto [b, ok] = parseBoolean(v);
  if (!ok) b = def;
  return b ? 1 : 0;
}

bool booleanDefault(const Value& v, bool def) {
  switch (v.type()) {
    case Value::Type::Bool: return v.AsBool();
    case Value::Type::Text:
    case Value::Type::Number:
    case Value::Type::Int:
    case Value::Type::Uint:
    case Value::Type::Double: {
      auto [n, ok] = parseInteger(v);
      return ok ? n != 0 : def;
    }
    default: return def;
  }
}

int64_t int64Value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Text: return ParseDecimal(v.AsText()).first;
    case Value::Type::Number: return ParseDecimal(v.AsNumber().text).first;
    case Value::Type::Int: return v.AsInt();
    case Value::Type::Uint:
      return v.AsUint() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v.AsUint());
    case Value::Type::Double: return TruncateFloat(v.AsDouble());
    default: return 0;
  }
}

int64_t anyInt(const Value& v) {
  switch (v.type()) {
    case Value::Type::Text: return ParseDecimal(v.AsText()).first;
    case Value::Type::Int: return v.AsInt();
    case Value::Type::Uint:
      return v.AsUint() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v.AsUint());
    case Value::Type::Double: return TruncateFloat(v.AsDouble());
    default: return 0;
  }
}

std::pair<int64_t, bool> interfaceInt64(const Value& v) {
  switch (v.type()) {
    case Value::Type::Text: {
      auto [n, st] = ParseDecimal(v.AsText());
      return {n, st == DecStatus::Ok};
    }
    case Value::Type::Bytes: {
      auto [n, st] = ParseDecimal(v.AsBytes().data);
      return {n, st == DecStatus::Ok};
    }
    case Value::Type::Int: return {v.AsInt(), true};
    case Value::Type::Uint:
      if (v.AsUint() > static_cast<uint64_t>(INT64_MAX)) return {0, false};
      return {static_cast<int64_t>(v.AsUint()), true};
    case Value::Type::Double: return {TruncateFloat(v.AsDouble()), true};
    default: return {0, false};
  }
}

std::pair<double, bool> exactFloat(const Value& v) {
  switch (v.type()) {
    case Value::Type::Text: return ParseFloatText(base::TrimSpace(v.AsText()));
    case Value::Type::Number: return ParseFloatText(v.AsNumber().text);
    case Value::Type::Int: return {static_cast<double>(v.AsInt()), true};
    case Value::Type::Uint: return {static_cast<double>(v.AsUint()), true};
    case Value::Type::Double: return {v.AsDouble(), true};
    default: return {0, false};
  }
}

base::Map cloneMap(const base::Map& m) {
  Value whole(m);
  if (!AllFinite(whole)) return {};
  auto back = base::ParseJSON(base::WriteJSON(whole), base::NumberMode::Double);
  if (!back || !back->IsMap()) return {};
  return std::move(back->AsMap());
}

base::Map cloneMap(const Value& v) {
  if (!v.IsMap()) return {};
  return cloneMap(v.AsMap());
}

}  // namespace velmora::httpapi
