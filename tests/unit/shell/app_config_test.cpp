/*
 * Pins the shell's identity strings, the popup's window options, the table of which window label
 * holds which shell permission, and the form of the updater's address and key. The tests compare
 * constants and the results of free functions with literal values and share no state, so they can
 * run in any order.
 */
#include "shell/app_config.h"

#include <gtest/gtest.h>

namespace zuvra {
namespace {

TEST(AppConfig, IdentityAndThePopupWindow) {
  EXPECT_EQ(kAppIdentifier, "app.zuvra.desktop");
  EXPECT_EQ(kAppVersion, "0.8.4");
  // size() counts bytes, so the em dash adds three in UTF-8.
  EXPECT_EQ(kAppDescription.size(), 70u);  // the dash is an em dash

  const WindowOptions w = popup_window_options();
  EXPECT_EQ(w.label, "popup");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Zuvra");
  EXPECT_EQ(w.width, 160);
  EXPECT_EQ(w.height, 28);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.focused);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.skip_taskbar);
}

TEST(AppConfig, PermissionMatrix) {
  using P = ShellPermission;
  // A permission added to the enum needs a place here too, or no row checks it.
  const P all[] = {P::AppInfo,    P::Events,      P::StartDragging,  P::CloseWindow,
                   P::Notifications, P::ProcessExit, P::ProcessRestart, P::Updater};
  struct Row {
    const char* label;
    std::vector<P> allowed;
  };
  // Labels match whole and by case: "break-overlay-12" has rights, while "break-overlay" and
  // "Popup" have none.
  const Row rows[] = {
      {"popup", {P::AppInfo, P::Events, P::StartDragging, P::Notifications, P::ProcessExit, P::ProcessRestart,
                 P::Updater}},
      {"onboarding", {P::AppInfo, P::Events, P::CloseWindow}},
      {"break-overlay-0", {P::AppInfo, P::Events}},
      {"break-overlay-12", {P::AppInfo, P::Events}},
      {"toast", {}},
      {"menubar-highlight", {}},
      {"tour", {}},
      {"Popup", {}},
      {"break-overlay", {}},
      {"", {}},
  };
  for (const Row& row : rows) {
    for (P p : all) {
      // Grants beyond a row fail as well as missing ones.
      const bool expected = std::find(row.allowed.begin(), row.allowed.end(), p) != row.allowed.end();
      EXPECT_EQ(window_may(row.label, p), expected) << row.label << " permission " << static_cast<int>(p);
    }
  }
}

TEST(AppConfig, UpdateFeedAndKey) {
  const UpdaterConfig u = updater_config();
  EXPECT_TRUE(u.endpoint.starts_with("https://"));
  EXPECT_TRUE(u.endpoint.ends_with("/releases/latest/download/latest.json"));
  EXPECT_EQ(u.pubkey.size(), 152u);
  EXPECT_EQ(u.pubkey.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string_view::npos);
}

}  // namespace
}  // namespace zuvra
