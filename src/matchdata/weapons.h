// Weapon name folding: the game names a weapon by its internal identifier or by a
// localised display name, and a few weapons have two identifiers. weaponAliases maps
// every known alias (lower case) to one Japanese display name, and canonicalWeaponSQL
// folds the stored name of a weapon_stats row into that name inside a query, so that
// totals over many matches count one weapon once. The per-match weapon view does not
// fold. The table is fixed in the program.
//
// Threading: both are built once and read-only; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/value.h"

namespace velmora::matchdata {

// Alias key (trimmed, lower case) -> display name; 36 entries.
const std::map<std::string, std::string>& weaponAliases();

// An SQL expression with its positional arguments, to be placed where the expression
// stands in the caller's query (ahead of the arguments of every later placeholder).
struct SQLExpr {
  std::string text;
  std::vector<base::Value> args;
};

// "CASE LOWER(TRIM(ws.weapon)) WHEN ? THEN ? … ELSE ws.weapon END" with the alias
// keys in byte order, each bound with its display name: a known alias gives its
// display name, any other stored name comes back unchanged. The query must name the
// weapon_stats table "ws". The same text and arguments on every call.
const SQLExpr& canonicalWeaponSQL();

}  // namespace velmora::matchdata
