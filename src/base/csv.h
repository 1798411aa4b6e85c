// CSV files for spreadsheets: the record writer of every export and the cell guard
// that keeps a player's or team's name from being read as a formula.
//
// Pure functions and a plain value type; any thread may use them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora::base {

// A name made safe as a CSV cell: when the text, after spaces, tabs, carriage returns
// and line feeds at its start, begins with "=", "+", "-" or "@", the whole text with an
// apostrophe in front; otherwise the text unchanged.
std::string SafeCSV(std::string_view text);

// Records separated by line feeds, fields by commas. A field that holds a comma, a
// double quote, a carriage return or a line feed, or that begins with white space, is
// written in double quotes with its inner double quotes doubled.
class CSVWriter {
 public:
  void Record(std::initializer_list<std::string_view> fields);
  template <typename Range>
  void RecordOf(const Range& fields) {
    bool first = true;
    for (const auto& f : fields) {
      if (!first) out_.push_back(',');
      first = false;
      Field(f);
    }
    out_.push_back('\n');
  }
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Field(std::string_view f);
  std::string out_;
};

}  // namespace velmora::base
