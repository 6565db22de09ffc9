// The build installed into a fresh prefix with `cmake --install`, as a user or a package would: the programs, the
// desktop module, the menu entry, the icon in the hicolor theme and the browser extension land where a Linux desktop
// looks for them, and the installed program loads its desktop module from the install.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "fakes/xvfb/xvfb.h"
#include "support/program_launch.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path build_dir() {
  const char* build = std::getenv("ZUVRA_BINARY_DIR");
  return build != nullptr ? fs::path(build) : fs::path(ZUVRA_BUILD_DIR);
}

fs::path source_dir() {
  const char* src = std::getenv("ZUVRA_SOURCE_DIR");
  return src != nullptr ? fs::path(src) : fs::path(ZUVRA_SOURCE);
}

// A PNG's width and height from its header; {0, 0} when it is no PNG.
std::pair<uint32_t, uint32_t> png_size(const fs::path& file) {
  const std::string bytes = read_file(file).value_or("");
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// The keys of a desktop entry's [Desktop Entry] group.
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::ifstream in(file);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (line.starts_with("[")) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    const size_t eq = line.find('=');
    if (in_group && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new TempDir();
    const ProcessResult r = run_process(
        {"cmake", "--install", build_dir().string(), "--prefix", prefix_->path().string()}, {.timeout = 300s});
    installed_ = r.success();
    log_ = r.out + r.err;
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(installed_) << log_; }

  static fs::path at(const std::string& relative) { return prefix_->path() / relative; }

  static inline TempDir* prefix_ = nullptr;
  static inline bool installed_ = false;
  static inline std::string log_;
};

TEST_F(Installed, ProgramsModuleMenuEntryIconsAndExtensionAreWhereTheDesktopLooks) {
  for (const char* program : {"bin/zuvra", "bin/zuvra-guardian", "bin/zuvra-backend"}) {
    EXPECT_TRUE(program_exists(at(program).string())) << program;
  }
  EXPECT_TRUE(fs::is_regular_file(at("lib/zuvra/zuvra-desktop.so")));

  // The menu entry starts the program on PATH, by its name, with the theme's icon.
  const fs::path entry = at("share/applications/app.zuvra.desktop.desktop");
  ASSERT_TRUE(fs::is_regular_file(entry));
  if (program_exists("desktop-file-validate")) {
    const ProcessResult valid = run_process({"desktop-file-validate", entry.string()});
    EXPECT_TRUE(valid.success()) << valid.out << valid.err;
    EXPECT_EQ(valid.out + valid.err, "");  // not even a hint
  }
  const auto keys = desktop_entry(entry);
  EXPECT_EQ(keys.at("Type"), "Application");
  EXPECT_EQ(keys.at("Name"), "Zuvra");
  EXPECT_EQ(keys.at("Exec"), "zuvra");
  EXPECT_TRUE(fs::is_regular_file(at("bin") / keys.at("Exec")));
  EXPECT_FALSE(keys.at("Categories").empty());

  // The icon the entry names, in the hicolor theme at the sizes it is drawn in.
  for (const uint32_t size : {32u, 128u}) {
    const std::string dir = std::to_string(size) + "x" + std::to_string(size);
    const fs::path icon = at("share/icons/hicolor/" + dir + "/apps/" + keys.at("Icon") + ".png");
    EXPECT_EQ(png_size(icon), std::make_pair(size, size)) << icon;
  }

  // The browser extension a user loads: the same files as the source folder's.
  const fs::path source = source_dir() / "browser" / "extension";
  size_t files = 0;
  for (const auto& f : fs::directory_iterator(source)) {
    ++files;
    const fs::path copy = at("share/zuvra/browser-extension") / f.path().filename();
    EXPECT_EQ(read_file(copy), read_file(f.path())) << copy;
  }
  EXPECT_GE(files, 2u);
}

// The installed program's host manifests name it, and it sends the user to the installed extension.
TEST_F(Installed, TheInstalledProgramPointsBrowsersAtTheInstall) {
  TempDir home;
  ProgramLaunch program(home.path(), "/usr/bin:/bin", {"XDG_CONFIG_HOME=" + (home / ".config").string()},
                        {"--install-browser-hosts"}, at("bin/zuvra"));
  const std::string said = program.all_output();
  EXPECT_EQ(program.wait_exit(), 0) << said;
  const std::string folder = fs::canonical(at("share/zuvra/browser-extension")).string();
  EXPECT_NE(said.find("Then load the extension from " + folder + " in each browser"), std::string::npos) << said;
  const auto manifest = read_file(home / ".config/chromium/NativeMessagingHosts/app.zuvra.browser_host.json");
  ASSERT_TRUE(manifest) << said;
  EXPECT_NE(manifest->find(fs::canonical(at("bin/zuvra")).string()), std::string::npos) << *manifest;
}

// Started from the install on a display, the program finds its desktop module beside it in lib/zuvra.
TEST_F(Installed, TheInstalledProgramLoadsItsDesktopModule) {
  if (!XvfbServer::installed()) GTEST_SKIP() << "needs Xvfb";
  XvfbServer server;
  ASSERT_TRUE(server.start());
  TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  ProgramLaunch program(home.path(), "/usr/bin:/bin", {"DISPLAY=" + server.display()}, {}, at("bin/zuvra"));
  const std::string module = fs::canonical(at("lib/zuvra/zuvra-desktop.so")).string();
  const fs::path maps = "/proc/" + std::to_string(program.pid()) + "/maps";
  bool loaded = false;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!loaded && std::chrono::steady_clock::now() < until) {
    loaded = read_file(maps).value_or("").find(module) != std::string::npos;
    if (!loaded) std::this_thread::sleep_for(100ms);
    if (program.wait_exit(0s)) break;
  }
  EXPECT_TRUE(loaded) << program.all_output();
}

}  // namespace
}  // namespace zuvra::testing
