// A database in a private temp directory, opened under a scripted clock, and a second plain connection for
// building old files and reading back exactly what was stored.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/time_text.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace zuvra::testing {

// Runs SQL on its own connection; each row comes back as its columns joined by "|", NULL written as "NULL".
inline std::vector<std::string> raw_rows(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_path;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = sql.c_str();
  while (*tail != '\0') {
    if (sqlite3_prepare_v2(db, tail, -1, &st, &tail) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
      break;
    }
    if (st == nullptr) break;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) row += "|";
        const auto* text = sqlite3_column_text(st, i);
        row += text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
      }
      rows.push_back(row);
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

// The one value of a query that returns one row of one column.
inline std::string raw_value(const std::filesystem::path& db_path, const std::string& sql) {
  const auto rows = raw_rows(db_path, sql);
  return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
}

class DbTest : public ::testing::Test {
 protected:
  DbTest() : clock_(local_time(2025, 3, 3, 9, 5, 7, 60)), override_(clock_) {}

  void SetUp() override {
    auto opened = Storage::open(path());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    storage_.emplace(std::move(opened).value());
  }

  std::filesystem::path path() const { return dir_ / "data" / "zuvra.db"; }
  Storage& db() { return *storage_; }
  std::vector<std::string> rows(const std::string& sql) { return raw_rows(path(), sql); }
  std::string value(const std::string& sql) { return raw_value(path(), sql); }
  std::string now_text() const { return to_rfc3339(clock_.now_local()); }
  void exec(const std::string& sql) { raw_rows(path(), sql); }

  TempDir dir_;
  ScriptedClock clock_;
  ClockOverride override_;
  std::optional<Storage> storage_;
};

}  // namespace zuvra::testing
