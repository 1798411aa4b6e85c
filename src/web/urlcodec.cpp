/*
 * Converts between raw bytes and their percent-encoded form, without checking that decoded bytes
 * are valid UTF-8. ParseQuery splits at the separators before it decodes each side with Unescape,
 * so an escaped "&" or "=" stays part of the data.
 */
#include "web/urlcodec.h"

namespace velmora::web {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: in "a%4", i + 2 is 3, the size, so decoding fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int a = HexVal(s[i + 1]), b = HexVal(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash.
      out.push_back(static_cast<char>(a * 16 + b));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the loop would never end.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto k = Unescape(part.substr(0, eq), true);
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c", while a bare "a" gets an empty
    // value.
    auto v = eq == std::string_view::npos ? std::optional<std::string>("") : Unescape(part.substr(eq + 1), true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string EscapePath(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned keeps c >> 4 within 0 to 15 for the table lookup.
  for (unsigned char c : s) {
    // "%" is not kept, so escaping twice changes the result: "%20" becomes "%2520".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/' || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
        c == '=' || c == '@' || c == '!' || c == '\'' || c == '(' || c == ')' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace velmora::web
