// Readers of match id lists from requests: the comma list of a query parameter and the
// JSON list of a request body. Both drop repeated ids (each keeps the place of its
// first occurrence) and accept at most kMaxMatchIDs ids.
//
// Threading: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace velmora::matchdata {

inline constexpr size_t kMaxMatchIDs = 1000;

// The body readers' texts.
inline constexpr std::string_view kMatchIDsNotList = "match_ids は数値のリストで指定してください";
inline constexpr std::string_view kMatchIDsTooMany = "match_ids が多すぎます";
inline constexpr std::string_view kMatchIDsNotPositive = "match_ids は正の整数のリストで指定してください";

// "3, 5,3" -> [3, 5]. A text that is empty after trimming gives no ids. Fails on more
// than kMaxMatchIDs parts or a part that, trimmed, is not a base-10 integer of at
// least 1 (so two commas in a row fail too); the error's text is for the log only.
base::Result<std::vector<int64_t>> queryMatchIDs(std::string_view text);

// The member "match_ids" of a request object: absent or null gives no ids; a value
// that is not a list fails with kMatchIDsNotList, a list longer than kMaxMatchIDs with
// kMatchIDsTooMany, an element that is not an integer of at least 1 (a number written
// as a plain integer, or a text holding one, blanks around it allowed) with
// kMatchIDsNotPositive.
base::Result<std::vector<int64_t>> bodyMatchIDs(const base::Map& body);

}  // namespace velmora::matchdata
