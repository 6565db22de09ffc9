/*
 * Feeds small bookmark files to read_recently_used and checks the entry it returns for each
 * application. A GLib log handler stays installed through the good, broken and missing inputs, so
 * a critical warning raised by any of these reads fails the test at the end.
 */
#include "platform/linux/recent_files.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::TempDir;
using testing::write_text;

// Counts GLib's critical warnings (a misused object) while it lives.
class GlibCriticals {
 public:
  GlibCriticals() {
    // GLib keeps this pointer to count_, so the object must stay at one address until the
    // destructor removes the handler.
    id_ = g_log_set_handler("GLib", G_LOG_LEVEL_CRITICAL,
                            [](const gchar*, GLogLevelFlags, const gchar*, gpointer n) { ++*static_cast<int*>(n); },
                            &count_);
  }
  ~GlibCriticals() { g_log_remove_handler("GLib", id_); }
  int count() const { return count_; }

 private:
  guint id_ = 0;
  int count_ = 0;
};

TEST(RecentFiles, GivesEachApplicationItsLatestTime) {
  GlibCriticals criticals;
  TempDir dir;
  const auto file = dir / "recently-used.xbel";
  // The text editor is registered on both files. In the second, its own time is 08:00 while the
  // bookmark's is 09:00, so taking the bookmark's time would give 1796288400, not the expected
  // 1796284800.
  write_text(file, R"(<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"
      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">
  <bookmark href="file:///home/u/a.txt" added="2026-12-01T09:00:00Z" modified="2026-12-01T09:00:00Z" visited="2026-12-01T09:00:00Z">
    <info><metadata owner="http://freedesktop.org">
      <mime:mime-type type="text/plain"/>
      <bookmark:applications>
        <bookmark:application name="org.gnome.TextEditor" exec="&apos;gnome-text-editor %u&apos;" modified="2026-12-01T09:00:00Z" count="1"/>
        <bookmark:application name="Krita" exec="&apos;/opt/krita/bin/krita %f&apos;" modified="2026-12-02T10:00:00Z" count="2"/>
      </bookmark:applications>
    </metadata></info>
  </bookmark>
  <bookmark href="file:///home/u/b.txt" added="2026-12-03T09:00:00Z" modified="2026-12-03T09:00:00Z" visited="2026-12-03T09:00:00Z">
    <info><metadata owner="http://freedesktop.org">
      <mime:mime-type type="text/plain"/>
      <bookmark:applications>
        <bookmark:application name="org.gnome.TextEditor" exec="&apos;gnome-text-editor %u&apos;" modified="2026-12-03T08:00:00Z" count="1"/>
      </bookmark:applications>
    </metadata></info>
  </bookmark>
</xbel>
)");
  const auto uses = read_recently_used(file);
  // Stops the test here on a wrong size, since the checks below index both entries.
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_EQ(uses[0].app, "org.gnome.TextEditor");
  EXPECT_EQ(uses[0].program, "gnome-text-editor");
  EXPECT_EQ(uses[0].unix_secs, 1796284800);  // 2026-12-03T08:00:00Z, the later of its two
  EXPECT_EQ(uses[1].app, "Krita");
  // The exec value "/opt/krita/bin/krita %f" is reduced to its base name, without quotes,
  // directory or placeholder.
  EXPECT_EQ(uses[1].program, "krita");

  // Cut off inside a tag, so parsing fails; like a missing file, it must give an empty list.
  write_text(dir / "broken.xbel", "<xbel><bookmark");
  EXPECT_TRUE(read_recently_used(dir / "broken.xbel").empty());
  EXPECT_TRUE(read_recently_used(dir / "missing.xbel").empty());
  EXPECT_EQ(criticals.count(), 0) << "the registration times belong to the bookmark file";
}

}  // namespace
}  // namespace zuvra
