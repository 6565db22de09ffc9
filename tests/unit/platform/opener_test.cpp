#include "platform/opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using namespace std::chrono_literals;

// xdg-open is started with the address as its one argument, through no shell.
TEST(SystemOpener, StartsXdgOpenWithTheAddress) {
  testing::TempDir dir;
  const auto out = dir / "args";
  // Each argument is written with a bar after it; the rename means the polling loop can't read a
  // half-written file.
  testing::write_text(dir / "bin/xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + out.string() + ".tmp\"\nmv \"" +
                                                out.string() + ".tmp\" \"" + out.string() + "\"\n",
                      0755);
  setenv("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  const std::string url = "https://b.example/auth/v1/authorize?provider=google&x=$(touch /tmp/no)&y='a b'";
  system_opener()->open_external(url);
  std::optional<std::string> args;
  // Polls because the script runs in another process; gives up after 600 × 50 ms, about 30 s.
  for (int i = 0; i < 600 && !(args = read_file(out)); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(args, url + "|");
}

}  // namespace
}  // namespace zuvra
