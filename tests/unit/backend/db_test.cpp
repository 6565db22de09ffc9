// The service's database layer keeps each statement it compiles: a kept statement must behave as a fresh one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/db.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

using backend::Db;
using backend::Stmt;

// Exercises the database layer on a fresh file whose table t holds keys 1 to 3, each with a = "a"
// and b = "b". The tests prepare the same text more than once, nested or one use after another,
// and check that no cursor, bound value, open read or transaction carries over. dir is declared
// before db, so the directory exists when the file is opened and outlives the connection.
class DbTest : public ::testing::Test {
 protected:
  DbTest() : db(dir.path() / "t.db") {
    db.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, a TEXT, b TEXT)");
    for (int64_t k = 1; k <= 3; ++k) db.run("INSERT INTO t (k, a, b) VALUES (?1, ?2, ?3)", {k, "a", "b"});
  }

  TempDir dir;
  Db db;
};

TEST_F(DbTest, AStatementRunInsideTheRowsOfTheSameTextReadsOnItsOwn) {
  const char* sql = "SELECT k FROM t WHERE k >= ?1 ORDER BY k";
  std::vector<std::string> seen;
  Stmt outer = db.prepare(sql);
  outer.bind(1, int64_t{1});
  // The cap of 10 makes a cursor disturbed by the inner statement fail the comparison instead of
  // looping forever.
  for (int rows = 0; rows < 10 && outer.step(); ++rows) {
    Stmt inner = db.prepare(sql);
    // The inner count starts at the outer key: for k = 2 it reads 2 and 3, giving "2:2".
    inner.bind(1, *outer.integer(0));
    int64_t count = 0;
    while (inner.step()) ++count;
    seen.push_back(std::to_string(*outer.integer(0)) + ":" + std::to_string(count));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1:3", "2:2", "3:1"}));
}

TEST_F(DbTest, ValuesBoundInOneUseAreNotLeftForTheNext) {
  const char* sql = "SELECT ?1, ?2";
  {
    Stmt first = db.prepare(sql);
    first.bind(1, std::string("x")).bind(2, std::string("y"));
    ASSERT_TRUE(first.step());
  }
  Stmt second = db.prepare(sql);
  second.bind(1, std::string("z"));
  ASSERT_TRUE(second.step());
  EXPECT_EQ(second.text(0), "z");
  // ?2 was not bound in this use, so it must read as null, not as the earlier "y".
  EXPECT_EQ(second.column(1), backend::DbValue{});
}

TEST_F(DbTest, AStatementLeftBeforeItsLastRowHoldsNoReadOfTheFile) {
  {
    Stmt st = db.prepare("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(st.step());  // two rows left unread
  }
  db.run("UPDATE t SET a = 'c'");
  db.checkpoint();  // empties the write-ahead log only when no read is open
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "t.db-wal"), 0u);
}

TEST_F(DbTest, TransactionsCommitAndRollBackAgainAndAgain) {
  for (int i = 0; i < 3; ++i) {
    {
      backend::Transaction tx(db);
      db.run("UPDATE t SET b = ?1", {std::to_string(i)});
      tx.commit();
    }
    {
      backend::Transaction tx(db);
      // Leaving the scope without commit must undo this, so the count below still finds i in all
      // three rows.
      db.run("UPDATE t SET b = 'lost'");
    }
    Stmt st = db.prepare("SELECT COUNT(*) FROM t WHERE b = ?1");
    st.bind(1, std::to_string(i));
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.integer(0), 3);
  }
}

}  // namespace
}  // namespace zuvra::testing
