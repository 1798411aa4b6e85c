/*
 * Stores checked match entries in one database transaction per call, so a failed insert leaves
 * nothing of the import behind. Entries arrive either as a list, which is packed first, or as a
 * checked text that already holds them packed; both forms then share one loop for plain imports
 * and another for tournaments. A match is looked up by its uuid, and the outcome is counted as
 * imported or attached, or listed as skipped with a reason.
 */
#include "database/database.h"
#include "migration/packed.h"
#include "migration/transfer.h"

namespace velmora::migration {

namespace {

using base::Map;
using base::Value;

Value skippedMatch(const PackedEntries::Match& m, std::string_view reason) {
  return Map{{"match_uuid", m.uuid}, {"map", m.map}, {"reason", std::string(reason)}};
}

base::Result<ImportResult> importMatches(const base::Context& ctx, database::DB& db, const PackedEntries& packed) {
  ImportResult result;
  auto st = db.WithTx(ctx, [&](database::Tx& tx) -> base::Status {
    // Counts start afresh inside the body, so running it again could not add to an earlier run's.
    result = {};
    PackedInserter inserter(tx, packed);
    for (const auto& m : packed.Matches()) {
      auto found = tx.Query("SELECT id FROM matches WHERE match_uuid=?", m.uuid);
      if (!found) return base::Fail(found.error());
      if (!found->empty()) {
        result.skipped.push_back(skippedMatch(m, kAlreadyExists));
        continue;
      }
      // The null Value stores the match without a tournament.
      if (auto id = inserter.Insert(m, Value()); !id) return base::Fail(id.error());
      ++result.imported;
    }
    return {};
  });
  if (!st) return base::Fail(st.error());
  return result;
}

base::Result<ImportResult> importTournament(const base::Context& ctx, database::DB& db, const PackedEntries& packed,
                                            const CreateTournamentFunc& create) {
  ImportResult result;
  auto st = db.WithTx(ctx, [&](database::Tx& tx) -> base::Status {
    result = {};
    // The tournament comes before the matches, since new and attached ones alike need its id.
    // Being made in this transaction, it goes away if a later step fails.
    auto tid = create(tx);
    if (!tid) return base::Fail(tid.error());
    if (*tid <= 0) return base::Fail("大会の作成に失敗しました");
    result.tournamentID = *tid;
    PackedInserter inserter(tx, packed);
    for (const auto& m : packed.Matches()) {
      auto found = tx.Query("SELECT id,tournament_id FROM matches WHERE match_uuid=?", m.uuid);
      if (!found) return base::Fail(found.error());
      if (found->empty()) {
        if (auto id = inserter.Insert(m, Value(*tid)); !id) return base::Fail(id.error());
        ++result.imported;
        continue;
      }
      const auto& row = (*found)[0];
      // row[1] is tournament_id: a match that already has one stays there and is reported, while a
      // free one is linked below with its other columns unchanged.
      if (!row[1].IsNull()) {
        result.skipped.push_back(skippedMatch(m, kInOtherTournament));
        continue;
      }
      auto upd = tx.Exec("UPDATE matches SET tournament_id=? WHERE id=? AND tournament_id IS NULL", *tid, row[0]);
      if (!upd) return base::Fail(upd.error());
      ++result.attached;
    }
    return {};
  });
  if (!st) return base::Fail(st.error());
  return result;
}

PackedEntries pack(const std::vector<Entry>& entries) {
  PackedEntries packed;
  for (const auto& e : entries) packed.Add(e);
  return packed;
}

// The entries a checked text kept; its fault when it has one.
base::Result<const PackedEntries*> checkedEntries(const CheckedText& checked) {
  // The fault is tested first because a faulty text keeps no packed entries, and the caller should
  // get the actual fault. The returned pointer is borrowed from checked, which has to outlive its
  // use.
  if (checked.Fault) return base::Fail(*checked.Fault);
  if (!checked.Packed) return base::Fail("the import data was not checked");
  return checked.Packed.get();
}

}  // namespace

base::Result<ImportResult> Import(const base::Context& ctx, database::DB& db, const std::vector<Entry>& entries) {
  return importMatches(ctx, db, pack(entries));
}

base::Result<ImportResult> ImportText(const base::Context& ctx, database::DB& db, const CheckedText& checked) {
  auto packed = checkedEntries(checked);
  if (!packed) return base::Fail(packed.error());
  return importMatches(ctx, db, **packed);
}

base::Result<ImportResult> ImportTournament(const base::Context& ctx, database::DB& db,
                                            const std::vector<Entry>& entries, const CreateTournamentFunc& create) {
  return importTournament(ctx, db, pack(entries), create);
}

base::Result<ImportResult> ImportTournamentText(const base::Context& ctx, database::DB& db,
                                                const CheckedText& checked, const CreateTournamentFunc& create) {
  auto packed = checkedEntries(checked);
  if (!packed) return base::Fail(packed.error());
  return importTournament(ctx, db, **packed, create);
}

}  // namespace velmora::migration
