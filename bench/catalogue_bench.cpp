// The installed-application catalogue on 500 desktop entries, and icon lookups in a small theme (first and kept).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "classify/app_catalogue.h"
#include "platform/app_icons.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::TempDir;
using testing::write_text;

// 500 entries over the user's folder and two system folders, some shadowed, some not shown; a hicolor theme.
class Fixture {
 public:
  // The environment points at the temporary tree, so the benchmarks read these entries and not the
  // applications installed on the machine.
  Fixture() {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", ((dir_ / "flatpak").string() + ":" + (dir_ / "usr").string()).c_str(), 1);
    for (int i = 0; i < 500; ++i) {
      // The test for 10 comes first, so entry 30 goes to "home" although it also divides by 3. The
      // 500 entries split into 50 in "home", 150 in "flatpak" and 300 in "usr".
      const std::string folder = i % 10 == 0 ? "home" : i % 3 == 0 ? "flatpak" : "usr";
      write_text(dir_ / (folder + "/applications/org.example.App" + std::to_string(i) + ".desktop"),
                 "[Desktop Entry]\nType=Application\nName=Application " + std::to_string(i) +
                     "\nName[de]=Anwendung " + std::to_string(i) + "\nComment=Something useful\nExec=/usr/bin/app" +
                     std::to_string(i) + " %U\nIcon=app\nCategories=Office;Utility;\nTerminal=false\n" +
                     (i % 50 == 0 ? "NoDisplay=true\n" : "") + "\n[Desktop Action new]\nName=New\nExec=app --new\n");
    }
    // The theme names two folders but only the scalable one gets a file, so the icon "app" exists
    // solely as an SVG.
    write_text(dir_ / "usr/icons/hicolor/index.theme",
               "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,scalable/apps\n[48x48/apps]\nSize=48\nType=Fixed\n"
               "[scalable/apps]\nSize=64\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    write_text(dir_ / "usr/icons/hicolor/scalable/apps/app.svg",
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"48\" height=\"48\"><circle cx=\"24\" cy=\"24\" "
               "r=\"20\" fill=\"#3a7\"/></svg>\n");
  }

 private:
  TempDir dir_;
};

// Built on the first call and kept until exit, so all the benchmarks share one tree and the paths
// in the environment stay valid between them.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListInstalledApps(benchmark::State& state) {
  // Called ahead of the loop so that writing the files isn't timed.
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(installed_app_names(installed_entries()));
}
BENCHMARK(BM_ListInstalledApps)->Unit(benchmark::kMillisecond);

// What search_installed_apps does on each call: read the folders, then search.
void BM_SearchInstalledApps(benchmark::State& state) {
  fixture();
  // The term lies in the middle of names such as "Application 42", not at their start.
  for (auto _ : state) benchmark::DoNotOptimize(search_app_names(installed_entries(), "tion 4"));
}
BENCHMARK(BM_SearchInstalledApps)->Unit(benchmark::kMillisecond);

void BM_IconFirstLookup(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    // Clearing inside the loop makes each pass a first lookup; the cost of clearing is part of the
    // figure.
    clear_icon_cache();
    benchmark::DoNotOptimize(icon_data_uri("app"));
  }
}
BENCHMARK(BM_IconFirstLookup)->Unit(benchmark::kMillisecond);

void BM_IconCachedLookup(benchmark::State& state) {
  fixture();
  // Clearing and then looking up once, untimed, gives the same starting state whichever benchmarks
  // ran before.
  clear_icon_cache();
  icon_data_uri("app");
  for (auto _ : state) benchmark::DoNotOptimize(icon_data_uri("app"));
}
BENCHMARK(BM_IconCachedLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zuvra
