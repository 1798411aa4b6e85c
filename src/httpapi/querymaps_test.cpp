/*
 * Runs queryMaps on a real database file and compares whole results as JSON text, then tries a
 * query without rows and one that fails.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "database/database.h"
#include "httpapi/helpers.h"
#include "tests/support/testsupport.h"

namespace velmora::httpapi {
namespace {

using base::Value;

TEST(QueryMaps, ConvertsColumnsAndDates) {
  testing::TempDir dir;
  auto ctx = base::Context::Background();
  auto db = database::DB::Open(ctx, (dir.path() / "t.db").string());
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->Exec(ctx,
                          "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT, d DATETIME, bad DATETIME, "
                          "day DATE, ts TIMESTAMP)"));
  // X'6869' holds the two bytes of "hi". The last value has an offset of nine hours, so 18:05:00.5
  // is expected back as 09:05:00.5Z, while the text that is no date must come through unchanged.
  ASSERT_TRUE((*db)->Exec(ctx,
                          "INSERT INTO t VALUES (7, 1.5, 'x<y', X'6869', NULL, '2026-04-01 09:05:00', 'not a date', "
                          "'2026-04-01', '2026-04-01T18:05:00.5+09:00')"));
  auto got = queryMaps(ctx, **db, "SELECT i, r, s, b, n, d, bad, day, ts, i + 1 AS plus FROM t WHERE i = ?",
                       {Value(int64_t{7})});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.rows.size(), 1u);
  // Keys are expected in alphabetical order, not in the order of the SELECT, and "<" in its
  // escaped form.
  EXPECT_EQ(base::WriteJSON(Value(got.rows)),
            "[{\"b\":\"hi\",\"bad\":\"not a date\",\"d\":\"2026-04-01T09:05:00Z\",\"day\":\"2026-04-01T00:00:00Z\","
            "\"i\":7,\"n\":null,\"plus\":8,\"r\":1.5,\"s\":\"x\\u003cy\",\"ts\":\"2026-04-01T09:05:00.5Z\"}]");

  // An IN list for no values must still be valid SQL and match nothing, and no rows must be
  // written as [] and not as null.
  auto none = queryMaps(ctx, **db, "SELECT * FROM t WHERE i IN (" + placeholders(0) + ")");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(base::WriteJSON(Value(none.rows)), "[]");

  auto bad = queryMaps(ctx, **db, "SELECT nope FROM t");
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.rows.empty());
}

}  // namespace
}  // namespace velmora::httpapi
