// The real program, started as a user would start it: a private HOME, no desktop, no secret service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/time_text.h"
#include "storage/storage.h"
#include "base/process.h"
#include "detect/block_page.h"
#include "support/damaged_db.h"
#ifdef ZUVRA_OTHER_BUILD_MODULE
#include "fakes/xvfb/xvfb.h"
#endif
#include "support/program_launch.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Launch = ProgramLaunch;
// The longest wait for a line in the log, shared by log_gains and the polling loop of the damaged
// table test. Both stop as soon as the line is there, so only a failing run waits this long.
constexpr auto kPatience = ProgramLaunch::kPatience;

// Each test gets a fixture of its own and so a HOME of its own, while all launches inside one test
// share it. That sharing lets a second launch meet the first, and lets a test put a database in
// place before the program starts.
class ProgramTest : public ::testing::Test {
 protected:
  // The runtime folder gets mode 0700 explicitly, because the mode create_directory leaves depends
  // on the umask of whoever runs the tests. The block page state script is later looked for below
  // this folder.
  void SetUp() override {
    std::filesystem::create_directory(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
  }

  // The folder the program picks when XDG_DATA_HOME is unset. The one test here that sets that
  // variable points it at the same .local/share, so this path holds there too.
  std::filesystem::path data() const { return home_ / ".local" / "share" / "app.zuvra.desktop"; }
  // Reads the whole file anew on each call. A log that does not exist yet counts as empty text, so
  // a search in it finds nothing instead of failing.
  std::string log() const { return read_file(data() / "zuvra.log").value_or(""); }

  // Polls the log until the message is there or the patience runs out. The "] [Zuvra] " in front
  // and the newline behind make it match a complete message, not a part of one. The search starts
  // at the top of the file, so a message written before the call counts as well.
  bool log_gains(const std::string& line) {
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      if (log().find("] [Zuvra] " + line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Opens the file read-only, so that looking cannot create a database the program failed to make.
  // If the open or the query fails, the list is empty and the caller's expectations then fail
  // table by table.
  std::vector<std::string> tables() const {
    sqlite3* db = nullptr;
    std::vector<std::string> names;
    if (sqlite3_open_v2((data() / "zuvra.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1, &st, nullptr);
      // A failed prepare leaves the statement null, and the loop is then skipped.
      while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
      sqlite3_finalize(st);
    }
    // Outside the if on purpose: SQLite usually hands out a handle even when opening fails, and
    // that handle must be closed too. Closing a null handle does nothing.
    sqlite3_close(db);
    return names;
  }

  // A member of the fixture, so it outlives the Launch objects, which are locals of the test
  // bodies: the programs' HOME is still there while those are being destroyed.
  TempDir home_;
};

// One long run, because the steps build on each other: the first program must stay up while its
// page, its commands and the second launch are tried, and the signal that ends it comes last.
TEST_F(ProgramTest, StartsSetsUpHandsOverASecondLaunchAndEndsOnSigterm) {
  Launch first(home_.path());
  const auto url = first.line_after("popup: ");
  // The popup's address is the sign that the setup is over. The log is read once right after it,
  // so the setup's lines have to be in the file by the time the address is printed.
  ASSERT_TRUE(url) << log();

  // The setup's lines, in order; the popup's address with its token only on standard output.
  const std::string text = log();
  size_t at = 0;
  for (const std::string& line : {"SQLite: " + (data() / "zuvra.db").string(),
                                  std::string("WARN: hotkey not registered: no global shortcut service"),
                                  std::string("Zuvra running.")}) {
    // Searching from the previous hit is what checks the order: a line that stands earlier in the
    // file than its predecessor is not found. After the loop the position is that of "Zuvra
    // running.", which the second launch's check uses again.
    const size_t found = text.find("] [Zuvra] " + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found;
  }
  EXPECT_EQ(text.find("token"), std::string::npos);
  EXPECT_EQ(file_mode(data()), 0700u);

  // The database and its schema.
  const auto names = tables();
  // Only the presence of these tables is required; further tables in the schema do not fail the
  // test.
  for (const char* table : {"sessions", "app_events", "distraction_events", "break_events", "settings",
                            "ai_classifications", "end_prompt_answers"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), table), names.end()) << table;
  }

  // The popup's page answers at its address.
  const std::string prefix = "http://127.0.0.1:";
  // rfind with position 0 can match only at the very start, so this reads as "starts with". The
  // same idiom is used for answers of which only the beginning is fixed.
  ASSERT_EQ(url->rfind(prefix, 0), 0u) << *url;
  const size_t slash = url->find('/', prefix.size());
  httplib::Client client("127.0.0.1", std::stoi(url->substr(prefix.size(), slash - prefix.size())));
  const auto page = client.Get(url->substr(slash));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  // Commands of every subsystem are served, on the states the setup registered.
  const std::string token = url->substr(url->find("token=") + 6);
  for (const auto& [cmd, value] : std::vector<std::pair<std::string, std::string>>{
           {"get_account", R"({"signedIn":false,"email":null,"aiClassification":true,"aiOverrideBuiltin":false})"},
           {"get_ai_stats", "0"}}) {
    const auto answer = client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                                    R"({"cmd":")" + cmd + R"(","args":{}})", "application/json");
    ASSERT_TRUE(answer) << cmd;
    // The whole body is compared as text, so the order of the keys and the absence of spaces are
    // part of what is expected.
    EXPECT_EQ(answer->body, R"({"ok":true,"value":)" + value + "}") << cmd;
  }
  // The popup's own commands: sizes from the page, the tour's highlight of the tray icon.
  for (const char* call : {R"({"cmd":"set_panel_size","args":{"width":320,"height":240}})",
                                  R"({"cmd":"resize_popup","args":{"height":120}})",
                                  R"({"cmd":"highlight_menubar_icon","args":{}})",
                                  R"({"cmd":"clear_menubar_highlight","args":{}})"}) {
    const auto answer =
        client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}}, call, "application/json");
    ASSERT_TRUE(answer) << call;
    EXPECT_EQ(answer->body, R"({"ok":true,"value":null})") << call;
  }
  // A height of the wrong type has to come back as an ordinary answer with ok false, not as a
  // dropped connection. Only the start of the body is compared, so the wording of the error is
  // free to change.
  const auto refused = client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                                   R"({"cmd":"resize_popup","args":{"height":"tall"}})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body.rfind(R"({"ok":false,)", 0), 0u) << refused->body;
  const auto lists = client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                                 R"({"cmd":"get_builtin_classification","args":{}})", "application/json");
  // The lists themselves are not compared here, only that the command is served and succeeds.
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->body.rfind(R"({"ok":true,)", 0), 0u) << lists->body;
  // The sign-in panel's button: an unknown provider is refused as the panel shows it. (With no backend configured
  // the program runs its own, so "google" starts a real sign-in: the backend's tests follow it.)
  for (const auto& [provider, error] : std::vector<std::pair<std::string, std::string>>{
           {"github", "unsupported provider"}}) {
    const auto answer = client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                                    R"({"cmd":"start_oauth","args":{"provider":")" + provider + R"("}})",
                                    "application/json");
    ASSERT_TRUE(answer) << provider;
    EXPECT_EQ(answer->body, R"({"ok":false,"error":")" + error + R"("})") << provider;
  }

  // A second launch hands over and ends; the first shows itself.
  Launch second(home_.path());
  const auto second_status = second.wait_exit();
  ASSERT_TRUE(second_status);
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first; a process
  // killed by a signal fails here even if the status bits happen to read as 0.
  EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0);
  EXPECT_TRUE(log_gains("Second instance blocked - showing the existing one")) << log();
  // The first launch wrote its "SQLite: " line before "Zuvra running.", the position kept in at.
  // Any such line behind that position would therefore come from another setup.
  EXPECT_EQ(log().find("SQLite: ", at + 1), std::string::npos);  // the second never set itself up

  // SIGTERM is a normal exit: the close-out releases the block pages once more.
  const auto state_script = home_ / "run" / "app.zuvra.desktop" / "zuvra_state.js";
  // The file already holds the released state, so comparing it after the exit would prove nothing
  // by itself. It is overwritten with a marker first: the expected text can then be back at the
  // end only if the close-out wrote it again.
  EXPECT_EQ(read_file(state_script), state_script_text(false, false, {}));
  write_text(state_script, "blocking\n");
  ASSERT_TRUE(signal_process(first.pid(), SIGTERM));
  const auto status = first.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // The process is gone by now, yet the log file stays readable, so the reason for the exit can be
  // checked afterwards.
  EXPECT_TRUE(log_gains("Exit requested (SIGTERM)"));
  EXPECT_EQ(read_file(state_script), state_script_text(false, false, {}));
}

#ifdef ZUVRA_OTHER_BUILD_MODULE
// A desktop module of another build beside the program is not loaded, though a display answers: the program says why
// on standard error and runs without windows.
TEST_F(ProgramTest, ADesktopModuleOfAnotherBuildIsNotLoaded) {
  // Without a display the program would run headless for that reason alone, and the refusal of the
  // module would not be shown.
  if (!XvfbServer::installed()) GTEST_SKIP() << "needs Xvfb";
  XvfbServer x;
  ASSERT_TRUE(x.start());
  TempDir bin;
  const char* build = std::getenv("ZUVRA_BINARY_DIR");
  // Copied into a string before the variable is changed, because the pointer from getenv may no
  // longer hold the old value after setenv.
  const std::string own_build = build != nullptr ? build : "";
  const std::filesystem::path program =
      build != nullptr ? std::filesystem::path(build) / "zuvra" : std::filesystem::path(ZUVRA_PROGRAM);
  // The program is copied together with the foreign module into an otherwise empty folder, so that
  // the module beside it is the foreign one and the real build folder stays untouched.
  std::filesystem::copy_file(program, bin / "zuvra");
  std::filesystem::copy_file(ZUVRA_OTHER_BUILD_MODULE, bin / "zuvra-desktop.so");
  ::setenv("ZUVRA_BINARY_DIR", bin.path().c_str(), 1);  // the launch below starts the copy
  Launch launch(home_.path(), "/usr/bin:/bin", {"DISPLAY=" + x.display()});
  // The variable belongs to the whole test process, so it is put back right after the launch and
  // before the first expectation. Otherwise later tests would start the copy from a temporary
  // folder. A variable that was unset is unset again, not set to an empty text.
  if (build != nullptr) {
    ::setenv("ZUVRA_BINARY_DIR", own_build.c_str(), 1);
  } else {
    ::unsetenv("ZUVRA_BINARY_DIR");
  }
  EXPECT_TRUE(launch.line_after(
      "Zuvra: no desktop shell (zuvra-desktop.so belongs to another build of the program): running headless"));
  // The popup's address after the message shows that the refused module did not stop the start.
  EXPECT_TRUE(launch.line_after("popup: ")) << log();
  ASSERT_TRUE(signal_process(launch.pid(), SIGTERM));
  EXPECT_TRUE(launch.wait_exit());
}
#endif

// The popup's "restart" ends the program and starts it again in the same process, with a fresh page token.
TEST_F(ProgramTest, RestartStartsTheProgramAgain) {
  Launch launch(home_.path());
  const auto url = launch.line_after("popup: ");
  ASSERT_TRUE(url) << log();
  const auto port_of = [](const std::string& u) { return std::stoi(u.substr(17, u.find('/', 17) - 17)); };
  const std::string token = url->substr(url->find("token=") + 6);
  httplib::Client client("127.0.0.1", port_of(*url));
  const auto answer = client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                                  R"({"cmd":"shell:restart","args":{}})", "application/json");
  ASSERT_TRUE(answer);
  // The command is answered before the restart takes the server down; the page gets a normal
  // result and not a broken connection.
  EXPECT_EQ(answer->body, R"({"ok":true,"value":null})");

  // The same launch object is asked for a second address: no new process is started by the test.
  const auto again = launch.line_after("popup: ");
  ASSERT_TRUE(again) << log();
  EXPECT_NE(*again, *url);
  // An empty result means the process was still running after a second. Together with the new
  // address this tells a restart inside the process from an exit followed by a new process.
  EXPECT_FALSE(launch.wait_exit(std::chrono::seconds(1))) << "the same process runs on";
  EXPECT_TRUE(log_gains("Restarting")) << log();
  // A new client with the new port and the new token, since neither of the old ones can be relied
  // on after the restart.
  httplib::Client fresh("127.0.0.1", port_of(*again));
  const auto stats = fresh.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", again->substr(again->find("token=") + 6)}},
                                R"({"cmd":"get_ai_stats","args":{}})", "application/json");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->body, R"({"ok":true,"value":0})");
}

// Covers two options that answer with code 0 and two mistakes that end with code 2. A known option
// followed by an extra argument counts as a mistake, and the message names the extra one.
TEST_F(ProgramTest, TheCommandLineAnswersWithoutStartingTheProgram) {
  // For code 0 the text is only how the output begins, as the help goes on after its first line.
  // For other codes it is the complete output.
  struct Case {
    std::vector<std::string> args;
    std::string output_starts;
    int code;
  };
  const Case cases[] = {
      {{"--version"}, "Zuvra 0.8.4\n", 0},
      {{"--help"}, "Usage: zuvra [option]\n", 0},
      {{"--verbose"}, "zuvra: unknown option '--verbose' (see zuvra --help)\n", 2},
      {{"--version", "extra"}, "zuvra: unknown argument 'extra' (see zuvra --help)\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Launch launch(home_.path(), "/usr/bin:/bin", {}, c.args);
    const std::string out = launch.all_output();
    const auto status = launch.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), c.code);
    EXPECT_EQ(out.rfind(c.output_starts, 0), 0u) << out;
    if (c.code != 0) {
      EXPECT_EQ(out, c.output_starts) << "one line";
    }
  }
  // All cases ran on the same HOME, so this one look after the loop covers each of them.
  EXPECT_FALSE(std::filesystem::exists(data() / "zuvra.db")) << "nothing was started";
}

// No usable runtime folder, and a folder where a guard used to fall back to that another user made first: the guard
// keeps its files inside the private data folder, and a second launch still hands over.
TEST_F(ProgramTest, WithoutAUsableRuntimeFolderTheGuardStillHolds) {
  // Mode 0777 lets every user write here, which makes it unfit as a runtime folder although it
  // exists and can be used.
  const auto shared = home_ / "shared-run";
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  const auto squatted = home_ / ("app.zuvra.desktop-" + std::to_string(::getuid()));
  std::filesystem::create_directory(squatted);
  std::filesystem::permissions(squatted, std::filesystem::perms(0755));
  // Only root may give a folder to another user. For everyone else it stays the tester's own with
  // mode 0755, and the rest of the test runs the same way.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(squatted.c_str(), 4242, 4242), 0);
  }

  Launch first(home_.path(), "/usr/bin:/bin", {"XDG_RUNTIME_DIR=" + shared.string()});
  ASSERT_TRUE(first.line_after("popup: ")) << log();
  // Has to get the same runtime folder as the first, so that both launches come to the same
  // decision about where the guard lives.
  Launch second(home_.path(), "/usr/bin:/bin", {"XDG_RUNTIME_DIR=" + shared.string()});
  const auto status = second.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(log_gains("Second instance blocked - showing the existing one")) << log();
  // The guard's files are in a folder of their own inside the data folder, closed to other users.
  EXPECT_EQ(file_mode(data() / "instance"), 0700u);
  EXPECT_EQ(log().find("Single-instance guard unavailable"), std::string::npos) << log();
}

// Both rounds use the same HOME. The SIGINT round starts on what the SIGHUP round left behind, so
// its popup line also shows that the guard was released.
TEST_F(ProgramTest, LogoutAndInterruptEndItNormallyAndTheNextStartIsNotBlocked) {
  for (int signo : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(signo);
    Launch launch(home_.path());
    ASSERT_TRUE(launch.line_after("popup: "));
    ASSERT_TRUE(signal_process(launch.pid(), signo));
    const auto status = launch.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

TEST_F(ProgramTest, APausedSessionIsNotRestoredWhileNobodyIsSignedInAndThePopupPausesWatching) {
  // A session the last run left paused two minutes ago, 15 minutes long, its first pause; nobody is signed in
  // (there is no keyring to hold a sign-in).
  const std::string paused = to_rfc3339(add_secs(SystemClock().now_local(), -120));
  {
    // The inner block closes this connection before the program opens the same file. Opening also
    // sets up the schema, as the insert right after it needs the sessions table.
    auto db = Storage::open(data() / "zuvra.db");
    ASSERT_TRUE(db.ok());
    // The one bound value fills both places marked ?1, so the pause and the sleep timestamp are
    // the same instant. There is no end_time, which keeps the session unfinished, and 900 seconds
    // are the 15 minutes of the pause.
    ASSERT_TRUE(db.value()
                    .run("INSERT INTO sessions (start_time, paused_at, sleep_timestamp, paused_elapsed_secs, "
                         "pause_duration_secs, pauses_used) VALUES ('2025-03-03T08:00:00+01:00', ?1, ?1, 1234, 900, 1)",
                         paused)
                    .ok());
  }
  Launch launch(home_.path());
  const auto url = launch.line_after("popup: ");
  ASSERT_TRUE(url) << log();
  EXPECT_NE(log().find("Paused session not restored - signed out"), std::string::npos) << log();
  const std::string prefix = "http://127.0.0.1:";
  httplib::Client client("127.0.0.1", std::stoi(url->substr(prefix.size(), url->find('/', prefix.size()))));
  const std::string token = url->substr(url->find("token=") + 6);
  // Returns the parsed answer, or a null value if none came. ASSERT cannot be used in a lambda
  // that returns a value, so a missing answer is recorded as a failure here and the comparisons
  // that follow fail as well.
  auto invoke = [&](const std::string& cmd, const std::string& args) {
    const auto answer = client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                                    R"({"cmd":")" + cmd + R"(","args":)" + args + "}", "application/json");
    EXPECT_TRUE(answer) << cmd;
    return answer ? ordered_json::parse(answer->body) : ordered_json();
  };

  ordered_json status = invoke("get_status", "{}")["value"];
  // ordered_json keeps the keys as they stood in the answer, so the count together with the first
  // and the last key pins down the shape of the status. A field added to it needs a new count
  // here.
  ASSERT_EQ(status.size(), 58u) << status.dump();
  EXPECT_EQ(status.begin().key(), "state");
  EXPECT_EQ((--status.end()).key(), "marketingPromptUnshown");
  EXPECT_NE(status["state"], "active");
  EXPECT_EQ(status["paused"], false);
  EXPECT_EQ(status["signedIn"], false);

  // Without a session the popup's pause suspends watching, and resuming brings it back.
  EXPECT_EQ(invoke("pause_zuvra", R"({"minutes":15,"extra":1})"), (ordered_json{{"ok", true}, {"value", true}}));
  status = invoke("get_status", "{}")["value"];
  EXPECT_EQ(status["offManual"], true);
  EXPECT_EQ(invoke("resume_zuvra", "{}"), (ordered_json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(invoke("get_status", "{}")["value"]["offManual"], false);
  // Without the minutes the pause must be refused, and the error has to name the argument that is
  // missing.
  const ordered_json rejected = invoke("pause_zuvra", "{}");
  EXPECT_EQ(rejected["ok"], false);
  EXPECT_NE(rejected["error"].get<std::string>().find("minutes"), std::string::npos);

  // The session ended where its pause began, as a sign-out ends it, and stays in History.
  ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
  // The row is read only after the program has ended, when nothing can change it any more.
  ASSERT_TRUE(launch.wait_exit());
  auto db = Storage::open(data() / "zuvra.db");
  ASSERT_TRUE(db.ok());
  // In SQL, joining with a null gives null, so this one text also shows that all three columns
  // were filled.
  auto rows = db.value().prepare("SELECT end_time || ',' || duration_seconds || ',' || ended_by FROM sessions");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows.value().step().ok());
  // The end is the instant of the pause and not the time of the sign-out, and the duration is the
  // 1234 seconds stored with the pause. Start to end would give a far larger number, as the start
  // lies in March 2025.
  EXPECT_EQ(rows.value().text_at(0), std::optional<std::string>(paused + ",1234,sign-out"));
}

// The onboarding's application commands and the shell's small ones, through the web bridge, on a fixture of
// desktop entries and an icon theme in the program's own environment.
TEST_F(ProgramTest, ServesTheApplicationCatalogueAndTheSmallShellCommands) {
  // The user's folder and the system's both hold a chat.desktop. The user's one hides the other,
  // which is why "Chat" and not "Old Chat" is expected below.
  const auto share = home_ / ".local/share";
  const auto system = home_ / "system";
  write_text(share / "applications/chat.desktop", "[Desktop Entry]\nType=Application\nName=Chat\nIcon=chat\n");
  write_text(system / "applications/chat.desktop", "[Desktop Entry]\nType=Application\nName=Old Chat\n");
  write_text(system / "applications/notes.desktop", "[Desktop Entry]\nType=Application\nName=Notebook\n");
  // An icon is looked up through the theme's index, so the index has to list the folder in which
  // the svg lies.
  write_text(system / "icons/hicolor/index.theme",
             "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n[scalable/apps]\nSize=64\nType=Scalable\n");
  write_text(system / "icons/hicolor/scalable/apps/chat.svg",
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><rect width=\"8\" height=\"8\"/></svg>\n");
  Launch launch(home_.path(), "/usr/bin:/bin",
                {"XDG_DATA_HOME=" + share.string(), "XDG_DATA_DIRS=" + system.string(),
                 "XDG_CONFIG_HOME=" + (home_ / "config").string()});
  const auto url = launch.line_after("popup: ");
  ASSERT_TRUE(url) << log();
  const std::string prefix = "http://127.0.0.1:";
  const size_t slash = url->find('/', prefix.size());
  httplib::Client client("127.0.0.1", std::stoi(url->substr(prefix.size(), slash - prefix.size())));
  const std::string token = url->substr(url->find("token=") + 6);
  auto invoke = [&](const std::string& cmd, const std::string& args) {
    const auto answer = client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                                    R"({"cmd":")" + cmd + R"(","args":)" + args + "}", "application/json");
    return answer ? answer->body : std::string("no answer");
  };

  EXPECT_EQ(invoke("scan_installed_apps", "{}"), R"({"ok":true,"value":["Chat","Notebook"]})");
  // "ote" stands inside "Notebook", so the query matches anywhere in the name and not only at its
  // start.
  EXPECT_EQ(invoke("search_installed_apps", R"({"query":"ote"})"), R"({"ok":true,"value":["Notebook"]})");
  // The icon on disk is an svg, but the page gets a png inside a data address. Only the start is
  // compared, because the encoded image may vary.
  EXPECT_EQ(invoke("get_app_icon", R"({"osKey":"chat"})").rfind(R"({"ok":true,"value":"data:image/png;base64,)", 0),
            0u);
  // The star is taken literally: as a pattern "C*" would match Chat, but no icon is given for it.
  // An unknown key is an ok answer with null, not an error.
  EXPECT_EQ(invoke("get_app_icon", R"({"osKey":"C*"})"), R"({"ok":true,"value":null})");
  EXPECT_EQ(invoke("scan_top_apps", "{}"), R"({"ok":true,"value":[]})");
  EXPECT_EQ(invoke("open_url", R"({"url":"file:///etc/passwd"})"),
            R"({"ok":false,"error":"Only web (http, https) and mail (mailto) addresses can be opened."})");

  // Launch at login: an autostart entry that starts this very program.
  EXPECT_EQ(invoke("get_autostart", "{}"), R"({"ok":true,"value":false})");
  // The answer is the state after the change, the same value get_autostart reports.
  EXPECT_EQ(invoke("set_autostart", R"({"enabled":true})"), R"({"ok":true,"value":true})");
  const std::string entry = read_file(home_ / "config/autostart/app.zuvra.desktop").value_or("");
  const char* build = std::getenv("ZUVRA_BINARY_DIR");
  // canonical resolves links and relative parts, because the entry names the program by its full
  // path. Without the variable the build folder is looked for below the current directory.
  const auto program = std::filesystem::canonical(std::string(build != nullptr ? build : "build") + "/zuvra");
  // The newlines on both sides make this a complete line, so an Exec with additional arguments
  // would not match.
  EXPECT_NE(entry.find("\nExec=\"" + program.string() + "\"\n"), std::string::npos) << entry;
  EXPECT_EQ(invoke("set_autostart", R"({"enabled":false})"), R"({"ok":true,"value":false})");

  // In the raw string \n is a JSON escape, so the program receives a real line break. The log must
  // show it as a backslash and an n, which keeps one message on one line.
  EXPECT_EQ(invoke("log_js", R"({"msg":"tour shown\nnext"})"), R"({"ok":true,"value":null})");
  EXPECT_TRUE(log_gains("[js] tour shown\\nnext")) << log();
  EXPECT_EQ(invoke("quit", "{}"), R"({"ok":true,"value":null})");
  const auto status = launch.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// A start on a file with a damaged page under the sessions table: the repair of unfinished sessions fails and is
// logged, the program starts all the same, the look at every page reports the damage after start, and History
// says it cannot read the sessions instead of showing none.
TEST_F(ProgramTest, StartsOnADamagedSessionsTableAndHistorySaysItCannotRead) {
  {
    auto db = Storage::open(data() / "zuvra.db");
    ASSERT_TRUE(db.ok());
    // The recursive part counts from 1 and stops adding at 500, so the table gets 500 rows. All of
    // them are finished sessions, so the repair has no real work and can fail only because of the
    // damage.
    ASSERT_TRUE(db.value()
                    .run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                         "INSERT INTO sessions (start_time, end_time, duration_seconds, ended_by) "
                         "SELECT '2025-03-03T08:00:00+01:00', '2025-03-03T09:00:00+01:00', 3600, 'manual' FROM n")
                    .ok());
  }
  // Done after the block above has closed its connection and before the program opens the file.
  damage_table(data() / "zuvra.db", "sessions");
  damage_table(data() / "zuvra.db", "sessions_unfinished");  // and the index of its open sessions

  Launch launch(home_.path());
  const auto url = launch.line_after("popup: ");
  ASSERT_TRUE(url) << log();
  EXPECT_NE(log().find("SQLite repair of unfinished sessions failed: database disk image is malformed"),
            std::string::npos)
      << log();
  // The position is kept so that the integrity message is searched only behind it, which proves
  // that the check reported after the start and did not hold it up.
  const auto running = log().find("Zuvra running.");
  ASSERT_NE(running, std::string::npos);
  // log_gains cannot be used here: it wants the complete message, and the text behind the colon
  // depends on the damage found.
  const auto until = Clock::now() + kPatience;
  while (Clock::now() < until && log().find("SQLite integrity check failed: ", running) == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(log().find("SQLite integrity check failed: ", running), std::string::npos) << log();

  const std::string prefix = "http://127.0.0.1:";
  httplib::Client client("127.0.0.1", std::stoi(url->substr(prefix.size(), url->find('/', prefix.size()))));
  const std::string token = url->substr(url->find("token=") + 6);
  const auto answer = client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                                  R"({"cmd":"get_session_history","args":{}})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"ok":false,"error":"History cannot be read: database disk image is malformed"})");

  ASSERT_TRUE(signal_process(launch.pid(), SIGTERM));
  const auto status = launch.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// At quit the program's database and its own backend's have their write-ahead logs merged and gone.
TEST_F(ProgramTest, QuitLeavesNoWriteAheadLogBehind) {
  Launch launch(home_.path());
  ASSERT_TRUE(launch.line_after("popup: ")) << log();
  ASSERT_TRUE(log_gains("Zuvra running."));
  const std::filesystem::path wal = data() / "zuvra.db-wal";
  // SQLite keeps this file while a connection is open and removes it when the last one closes
  // cleanly. Seeing it filled now gives its absence later a meaning.
  ASSERT_TRUE(std::filesystem::exists(wal));
  EXPECT_GT(std::filesystem::file_size(wal), 0u) << "the first start writes the schema to the log";
  ASSERT_TRUE(signal_process(launch.pid(), SIGTERM));
  ASSERT_TRUE(launch.wait_exit());
  for (const char* name : {"zuvra.db-wal", "backend.db-wal"}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(data() / name, ec);
    // A missing file sets the error code and is as good as an empty one. The code is asked first,
    // since the size returned with an error is not a real size.
    EXPECT_TRUE(ec || size == 0) << name << " holds " << size << " bytes";
  }
  // Shows that the program's own backend did run. Otherwise a missing backend.db-wal would pass
  // the loop above without saying anything.
  EXPECT_NE(log().find("No backend configured - running our own"), std::string::npos) << log();
}

}  // namespace
}  // namespace zuvra::testing
