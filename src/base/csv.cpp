/*
 * Prefixes formula-like text with an apostrophe and quotes CSV fields; neither step calls the
 * other, so a caller wanting both passes SafeCSV's result to the writer.
 */
#include "base/csv.h"

#include "base/strings.h"

namespace velmora::base {

std::string SafeCSV(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i != std::string_view::npos) {
    char c = text[i];
    if (c == '=' || c == '+' || c == '-' || c == '@') return "'" + std::string(text);
  }
  return std::string(text);
}

namespace {

bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  size_t i = 0;
  // Decodes a whole rune, so a leading U+3000 forces quotes just as an ASCII space does.
  return IsSpaceRune(DecodeRune(f, i));
}

}  // namespace

void CSVWriter::Record(std::initializer_list<std::string_view> fields) { RecordOf(fields); }

void CSVWriter::Field(std::string_view f) {
  if (!NeedsQuotes(f)) {
    out_.append(f);
    return;
  }
  out_.push_back('"');
  for (char c : f) {
    if (c == '"') out_.push_back('"');
    out_.push_back(c);
  }
  out_.push_back('"');
}

}  // namespace velmora::base
