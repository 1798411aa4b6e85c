/*
 * Writes a reply's status line and header fields into a string in two passes. The first pass only
 * checks, so a refused head leaves the buffer as it was. The second copies the fields in order,
 * then adds the date, connection, type and length fields that the ReplyHead settings call for.
 * ReplyHead::fields must not be null.
 */
#include "web/reply_head.h"

#include <strings.h>

#include <boost/beast/http/status.hpp>
#include <limits>

namespace velmora::web {

namespace {

// Sizes are compared first: a string_view need not end in a zero byte, and a mere prefix must not
// match.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ", 2);
  out.append(value);
  out.append("\r\n", 2);
}

}  // namespace

bool AppendReplyHead(std::string& out, const ReplyHead& head) {
  if (head.status < 0 || head.status > 999 || head.version > 99) return false;
  const auto& all = head.fields->All();
  constexpr size_t kMaxPart = std::numeric_limits<uint16_t>::max() - 2;
  bool has_date = false;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& [name, value] = all[i];
    if (name.size() > kMaxPart || value.size() > kMaxPart) return false;
    if (!value.empty() && (Blank(value.front()) || Blank(value.back()))) return false;
    if (SameName(name, "Connection") || SameName(name, "Transfer-Encoding")) return false;
    for (size_t j = 0; j < i; ++j)
      if (SameName(all[j].first, name)) return false;
    if (SameName(name, "Date")) has_date = true;
  }
  unsigned v = head.version;
  unsigned code = static_cast<unsigned>(head.status);
  // Version 11 and status 404 give "HTTP/1.1 404 ", 13 characters without a closing zero. The
  // limits checked at the top keep each digit within 0 to 9.
  char line[13] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + v / 10), '.', static_cast<char>('0' + v % 10), ' ',
                   static_cast<char>('0' + code / 100), static_cast<char>('0' + (code / 10) % 10),
                   static_cast<char>('0' + code % 10), ' '};
  out.append(line, sizeof line);
  out.append(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code)));
  out.append("\r\n", 2);
  for (const auto& [name, value] : all) {
    // Skipping the handler's own length here keeps Set from yielding two.
    if (head.length_mode != ReplyHead::Length::AsIs && SameName(name, "Content-Length")) continue;
    AppendField(out, name, value);
  }
  if (!has_date) AppendField(out, "Date", head.date);
  // HTTP/1.1 keeps connections open by default and 1.0 closes them, so only a departure from the
  // default is written.
  if (v >= 11 && !head.keep_alive) AppendField(out, "Connection", "close");
  if (v < 11 && head.keep_alive) AppendField(out, "Connection", "keep-alive");
  if (!head.content_type.empty()) AppendField(out, "Content-Type", head.content_type);
  if (head.length_mode == ReplyHead::Length::Set) {
    // Filled from the right; 24 places hold the 20 digits of the largest uint64_t, and the do loop
    // still writes "0" for zero.
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    uint64_t n = head.length;
    do *--p = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    AppendField(out, "Content-Length", std::string_view(p, static_cast<size_t>(end - p)));
  }
  out.append("\r\n", 2);
  return true;
}

}  // namespace velmora::web
