/*
 * Compares the cell guard and the record writer with exact expected strings, so a changed quote,
 * blank or line feed fails a test.
 */
#include "base/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::base {
namespace {

TEST(SafeCSV, FormulaStartsGetAnApostrophe) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@cmd", "'@cmd"},
      {" \t\r\n+x", "' \t\r\n+x"},  // the blanks stay, the apostrophe goes in front
      {"Alice", "Alice"},
      {"a=b", "a=b"},
      {"", ""},
      {"   ", "   "},
      {"\u3000=x", "\u3000=x"},  // only the four ASCII blanks are looked past
  };
  for (const auto& c : cases) EXPECT_EQ(SafeCSV(c.in), c.want) << c.in;
}

TEST(CSVWriter, QuotesOnlyWhatNeedsIt) {
  CSVWriter w;
  // The last field shows that an apostrophe and "=" need no quotes, and the empty one before it
  // stays bare, leaving two commas together. RecordOf then appends to the same text.
  w.Record({"plain", "a,b", "say \"hi\"", "line\nbreak", "cr\rx", " lead", "\u3000wide", "", "'=x"});
  w.RecordOf(std::vector<std::string>{"1", "2"});
  EXPECT_EQ(w.Text(),
            "plain,\"a,b\",\"say \"\"hi\"\"\",\"line\nbreak\",\"cr\rx\",\" lead\",\"\u3000wide\",,'=x\n"
            "1,2\n");
}

}  // namespace
}  // namespace velmora::base
