// The real program for the popup's end-to-end tests: `zuvra` itself, started as a user starts it, with a private X
// server holding a terminal window in front, the fake backend as its hosted service, and (unless told otherwise) a
// stored sign-in in the Secret Service of the session bus it runs under (with_keyring.sh).
//
//   program_host <folder> [signed-out] [fresh] [long-session] [refresh-refused-late]
//     signed-out    no stored sign-in: the popup opens on its sign-in panel
//     fresh         the guided tour and the first-sign-in prompt have not been seen yet
//     long-session  a session paused 50 minutes into it waits to be resumed (as after a sleep)
//     refresh-refused-late  the stored sign-in's refresh token is revoked; the refusal of the launch refresh is held
//                   back until "refuse-refresh" (the program gives up on the request after kBackendRequestLimit), so
//                   that a session can be started before the sign-in is lost
//
// Prints "popup: {address}" once the program is ready, and "backend: {address}" before it. Reads lines from its
// standard input, each a thing the user's phone does:
//     phone-drift   the phone reports the user drifting away for the last 400 seconds
//     front <name>  a window of the application <name> comes to the front (its process: a `sleep` the host
//                   started, so that quitting the application ends nothing else)
//     phone-row     prints "phone-row: {json}", the live-session row the phone follows
//     refuse-refresh  lets the held refusal of the launch refresh through
//     sessions      prints "sessions: {json}", every session row as [id, end_time, ended_by]
// When its standard input closes it ends the program as a user's quit would (SIGTERM) and exits 0 when it ended
// cleanly.
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "account/account_state.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/time_text.h"
#include "fake_backend.h"
#include "fakes/xvfb/xvfb.h"
#include "platform/secret_store.h"
#include "storage/storage.h"
#include "support/program_launch.h"

using namespace zuvra;
using namespace zuvra::testing;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: program_host <folder> [signed-out] [fresh]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  bool signed_out = false;
  bool fresh = false;
  bool long_session = false;
  bool refresh_refused_late = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    refresh_refused_late = refresh_refused_late || a == "refresh-refused-late";
    signed_out = signed_out || a == "signed-out";
    fresh = fresh || a == "fresh";
    long_session = long_session || a == "long-session";
  }

  XvfbServer server;
  if (!XvfbServer::installed() || !server.start()) {
    std::fprintf(stderr, "program_host: no X server\n");
    return 1;
  }
  XDesktop desktop(server.display());
  const xcb_window_t w = desktop.create_window();
  desktop.set_utf8(w, "_NET_WM_NAME", "~/src - Terminal");
  desktop.set_cardinal(w, "_NET_WM_PID", static_cast<uint32_t>(::getpid()));
  desktop.set_class(w, "gnome-terminal", "Gnome-terminal");
  desktop.set_active(w);
  desktop.sync();
  // The desktop's own pointer rests in the far corner of the screen, away from the popup: the page's pointer is the
  // browser's, and the program's hover monitor must not see the two disagree.
  if (xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr); c != nullptr) {
    if (!xcb_connection_has_error(c)) {
      const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, static_cast<int16_t>(screen->width_in_pixels - 1),
                       static_cast<int16_t>(screen->height_in_pixels - 1));
      xcb_flush(c);
    }
    xcb_disconnect(c);
  }

  FakeBackend backend;
  const auto store = open_secret_service();
  if (!store) {
    std::fprintf(stderr, "program_host: no secret service on the session bus\n");
    return 1;
  }
  if (signed_out) {
    clear_session(*store);
  } else {
    const FakeTokens tokens = backend.issue_tokens(backend.default_user());
    save_session(*store, AccountState{true, backend.default_user().email, tokens.access_token, tokens.refresh_token});
    if (refresh_refused_late) {
      backend.revoke_refresh_tokens();
      backend.hold("POST", "/auth/v1/token");
    }
  }

  const std::filesystem::path home = dir / "home";
  const std::filesystem::path db_path = home / ".local" / "share" / "app.zuvra.desktop" / "zuvra.db";
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  {
    auto db = Storage::open(db_path);
    if (!db.ok()) return 1;
    (void)db.value().set_setting("onboarding_complete", "true");
    if (!fresh) {
      (void)db.value().set_setting("tour_seen", "1");
      (void)db.value().set_setting("marketing_prompt_shown", "1");
    }
    if (long_session) {
      constexpr int64_t kElapsed = 3000;
      const LocalTime now = zuvra::clock().now_local();
      auto id = db.value().insert("INSERT INTO sessions (start_time, focus_mode) VALUES (?1, 0)",
                                  to_rfc3339(add_secs(now, -kElapsed)));
      if (!id.ok()) return 1;
      db.value().save_paused_session(id.value(), kElapsed, to_rfc3339(now), 900, 1);
    }
  }
  // The user's browser: follows the sign-in page's redirects back to the program, as a browser would.
  std::filesystem::create_directories(home / "bin");
  (void)write_file_atomic(home / "bin" / "xdg-open",
                          "#!/bin/sh\nexec curl -s -o /dev/null -L --max-redirs 5 --max-time 20 \"$1\"\n", 0755);

  std::cout << "backend: " << backend.url() << std::endl;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ProgramLaunch program(home, (home / "bin").string() + ":/usr/bin:/bin",
                        {"DISPLAY=" + server.display(), "ZUVRA_SHELL=headless",
                         std::string("DBUS_SESSION_BUS_ADDRESS=") + (bus ? bus : ""),
                         "SUPABASE_URL=" + backend.url(), "SUPABASE_ANON_KEY=" + backend.key(),
                         "ZUVRA_AI_ENDPOINT=" + backend.classifier_url()});
  const auto url = program.line_after("popup: ");
  if (!url) {
    std::fprintf(stderr, "program_host: the program did not become ready\n");
    return 1;
  }
  std::cout << "popup: " << *url << std::endl;

  std::vector<pid_t> stand_ins;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("front ", 0) == 0) {
      const std::string name = line.substr(6);
      pid_t pid = -1;
      char sleep_arg[] = "sleep";
      char secs_arg[] = "600";
      char* sleep_argv[] = {sleep_arg, secs_arg, nullptr};
      if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, sleep_argv, environ) != 0) pid = -1;
      if (pid > 0) stand_ins.push_back(pid);
      const xcb_window_t front = desktop.create_window();
      desktop.set_utf8(front, "_NET_WM_NAME", name);
      desktop.set_cardinal(front, "_NET_WM_PID", static_cast<uint32_t>(pid > 0 ? pid : ::getpid()));
      std::string instance = name;
      for (char& ch : instance) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      desktop.set_class(front, instance, name);
      desktop.set_active(front);
      desktop.sync();
      std::cout << "ok" << std::endl;
    } else if (line == "refuse-refresh") {
      backend.release();
      std::cout << "ok" << std::endl;
    } else if (line == "phone-row") {
      std::cout << "phone-row: " << backend.remote_session(backend.default_user().id).dump() << std::endl;
    } else if (line == "sessions") {
      json rows = json::array();
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id, end_time, ended_by FROM sessions ORDER BY id", -1, &st, nullptr) ==
            SQLITE_OK) {
          auto text = [&](int col) {
            const auto* t = sqlite3_column_text(st, col);
            return t ? json(reinterpret_cast<const char*>(t)) : json(nullptr);
          };
          while (sqlite3_step(st) == SQLITE_ROW) rows.push_back({sqlite3_column_int64(st, 0), text(1), text(2)});
        }
        sqlite3_finalize(st);
      }
      sqlite3_close(db);
      std::cout << "sessions: " << rows.dump() << std::endl;
    } else if (line == "phone-drift") {
      const std::string since = to_rfc3339_utc(add_secs(zuvra::clock().now_local(), -400));
      backend.phone_write_session(backend.default_user().id,
                                  {{"active", true}, {"source", "desktop"}, {"phone_drifting_since", since}});
      std::cout << "ok" << std::endl;
    }
  }
  for (const pid_t pid : stand_ins) {
    if (pid > 0 && signal_process(pid, SIGKILL)) ::waitpid(pid, nullptr, 0);
  }
  if (program.pid() <= 0 || !signal_process(program.pid(), SIGTERM)) return 1;
  const auto status = program.wait_exit();
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? 0 : 1;
}
