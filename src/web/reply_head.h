// The status line and header fields of a reply, as the transport writes them.
//
// The transport builds a reply's head straight into one text buffer on the way of
// every request; this writer does that for the replies handlers make day to day and
// leaves the rest (a field the transport itself rewrites, a name given twice, a value
// with blanks around it, an odd status) to the general writer, whose bytes it matches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "web/http.h"

namespace velmora::web {

struct ReplyHead {
  int status = 200;
  unsigned version = 11;  // the request's: 10 or 11
  const Headers* fields = nullptr;
  bool keep_alive = true;
  std::string_view date;          // added when the fields have no "Date"
  std::string_view content_type;  // when not empty: added (the fields have none)
  // What becomes of "Content-Length": left as the fields say, replaced by `length`
  // (moved to the end), or dropped.
  enum class Length { AsIs, Set, Drop } length_mode = Length::AsIs;
  uint64_t length = 0;
};

// Appends the head (ending with the empty line) to out. False, with out unchanged,
// when the head needs the general writer.
bool AppendReplyHead(std::string& out, const ReplyHead& head);

}  // namespace velmora::web
