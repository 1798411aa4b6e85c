// The two texts an AI backend is given for an analysis (the instructions and the
// input carrying the document as JSON), the two small documents stored with every
// finished analysis, and the turning of Markdown tables in an answer into bullet
// lines. Every document here is written as compact JSON with sorted keys.
//
// The functions keep no state; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/value.h"

namespace velmora::matchanalysis {

// Compact JSON, members in key order (maps keep their keys sorted).
std::string compactJSON(const base::Value& v);

// Whether the document's "bounty" is an object whose "enabled" is the boolean true.
bool bountyActive(const base::Map& doc);

// The system text: the base instructions, the data guard and, with an active bounty,
// the bounty sentence.
std::string analysisInstructions(const base::Map& doc);

// The user text: the request, its points of view and outline, then the document.
std::string analysisPrompt(const base::Map& doc);

// {"format": "markdown", "markdown": report}.
base::Map analysisDocument(std::string report);

// What the job knows when it stores an analysis, for the input summary.
struct SummaryFacts {
  int64_t matchID = 0;
  std::string reasoningEffort;  // the effort actually sent
  std::string backgroundMode;   // normalised
  std::string backend;          // normalised
  std::string startedAt;        // the job's start, local "2026-03-01T19:05:09"
  int64_t durationSeconds = 0;  // the backend call, whole seconds
  std::string completedAt;      // right after the answer, same form
};

// The twelve members of the input summary; values missing from the document are null.
base::Map inputSummary(const base::Map& doc, const SummaryFacts& facts);

// The text with every Markdown table turned into bullet lines "- header: cell / …";
// separator lines are dropped and every other line passes unchanged.
std::string tableToListMarkdown(std::string_view markdown);

}  // namespace velmora::matchanalysis
