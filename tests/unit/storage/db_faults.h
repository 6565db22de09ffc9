// Real write failures on a real database file: a disk with no room left, a file the kernel refuses to change, and
// a damaged page. Each is brought on through the connection the program uses, and `lift` undoes what can be undone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/storage.h"
#include "support/file_faults.h"

namespace zuvra::testing {

enum class DbFault { DiskFull, ReadOnly, DamagedPage };

inline const char* fault_name(DbFault f) {
  switch (f) {
    case DbFault::DiskFull:
      return "disk full";
    case DbFault::ReadOnly:
      return "read-only file";
    case DbFault::DamagedPage:
      return "damaged page";
  }
  return "?";
}

inline int64_t db_number(Storage& db, const std::string& sql) {
  auto st = db.prepare(sql);
  if (!st) return -1;
  auto row = st.value().step();
  if (!row || !row.value()) return -1;
  return st.value().int_at(0).value_or(-1);
}

// No page can be added to the file any more, and `table`'s last page is packed: `pad_insert` (one text parameter,
// ?1) adds rows to `table` until not even an empty one fits. A row that grows or a new row then fails with "database
// or disk is full", as on a full disk.
inline void fill_disk(Storage& db, const std::string& pad_insert) {
  // Enough rows first that the table has pages under a root of its own.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(db.run(pad_insert, std::string(40, 'p')));
  const int64_t pages = db_number(db, "PRAGMA page_count");
  ASSERT_GT(pages, 0);
  ASSERT_TRUE(db.run("PRAGMA max_page_count=" + std::to_string(pages)));
  for (const size_t size : {512u, 64u, 8u, 0u}) {
    while (db.run(pad_insert, std::string(size, 'p'))) {
    }
  }
}

// Overwrites the root page of `table` (and of its indexes) in the file with noise, then lets the connection forget
// the pages it holds in memory, so that the next statement reads the damage.
inline void damage_table(Storage& db, const std::filesystem::path& file, const std::string& table) {
  ASSERT_TRUE(db.run("PRAGMA wal_checkpoint(TRUNCATE)"));
  const int64_t page_size = db_number(db, "PRAGMA page_size");
  std::vector<int64_t> roots;
  auto st = db.prepare("SELECT rootpage FROM sqlite_master WHERE tbl_name=?1 AND rootpage > 0");
  ASSERT_TRUE(st && st.value().bind_all(table));
  for (auto row = st.value().step(); row && row.value(); row = st.value().step()) {
    roots.push_back(st.value().int_at(0).value_or(0));
  }
  ASSERT_FALSE(roots.empty()) << table;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string noise(static_cast<size_t>(page_size), '\x5a');
  for (const int64_t root : roots) {
    ASSERT_EQ(::pwrite(fd, noise.data(), noise.size(), (root - 1) * page_size), page_size);
  }
  ::close(fd);
  ASSERT_TRUE(db.run("PRAGMA shrink_memory"));
}

// Brings the fault on. `pad_insert` (for a full disk) fills the table the command writes; `table` is the one
// damaged. False when the fault cannot be made here.
inline bool bring_on(DbFault f, Storage& db, const std::filesystem::path& file, const std::string& table,
                     const std::string& pad_insert) {
  switch (f) {
    case DbFault::DiskFull:
      fill_disk(db, pad_insert);
      return true;
    case DbFault::ReadOnly: {
      bool ok = set_immutable(file, true);
      const auto wal = std::filesystem::path(file.string() + "-wal");
      if (ok && std::filesystem::exists(wal)) ok = set_immutable(wal, true);
      return ok;
    }
    case DbFault::DamagedPage:
      damage_table(db, file, table);
      return true;
  }
  return false;
}

// Undoes the read-only fault (the other two stay: a test that lifts them opens a fresh file).
inline void lift_read_only(const std::filesystem::path& file) {
  set_immutable(file, false);
  set_immutable(std::filesystem::path(file.string() + "-wal"), false);
}

}  // namespace zuvra::testing
