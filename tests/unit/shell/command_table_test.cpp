// The program's whole command table: every command the pages may invoke, with its argument keys and types and the
// shape of what it resolves with, against what the program registers.
#include <gtest/gtest.h>

#include <set>

#include "account/account_state.h"
#include "app/dispatcher.h"
#include "base/log.h"
#include "detect/runtime_dir.h"
#include "engine/routines.h"
#include "platform/headless_shell.h"
#include "session/shared_states.h"
#include "shell/popup_anchor.h"
#include "shell/run.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

// A new constant needs a case in both valid() and wrong(), and one in optional_type() if the
// argument may be left out.
enum class Type { Bool, Text, Texts, U64, U32, F64, OptU32, OptText };
// What the command resolves with: checked only where running it here has no effect outside the test.
enum class Result { Unchecked, Null, Bool, Int, Texts, List, Object };

// The order of a row's arguments matters: the argument test leaves out every key after the one it
// probes, so a command has to complain about its arguments in the order listed here.
struct Arg {
  const char* key;
  Type type;
};

struct Row {
  const char* name;
  std::vector<Arg> args;
  // A row left at this default is skipped by the shape test, so its command is only ever called
  // with arguments it must refuse, and one without arguments is not called at all.
  Result result = Result::Unchecked;
  // Compared as a whole list, so a missing, extra or reordered key fails the row.
  std::vector<const char*> keys = {};  // of an object result, in order
};

// The rows are built once, on the first call, and every test reads the same list through the
// reference.
const std::vector<Row>& table() {
  using enum Type;
  static const std::vector<Row> rows = {
      // Session, breaks and status.
      {"get_status", {}},
      {"start_session_now", {}},
      {"end_session", {}},
      {"prepare_for_update", {}},
      {"get_session_history", {}, Result::List},
      {"pause_zuvra", {{"minutes", U64}}},
      {"resume_zuvra", {}},
      {"take_break", {}},
      {"snooze_break", {}},
      {"get_break_remaining", {}},
      {"temp_allow", {{"minutes", U64}}},
      {"snooze_distraction", {}, Result::Null},
      {"resolve_end_prompt", {{"end", Bool}}},
      {"resolve_auto_end_offer", {{"accept", Bool}}},
      {"set_auto_end_learned", {{"enabled", Bool}}},
      {"set_end_override", {{"which", Text}, {"minutes", U32}}},
      {"set_typical_session_mins", {{"mins", OptU32}}},
      // Settings.
      {"set_arm_minutes", {{"minutes", U64}}, Result::Unchecked},
      {"set_quiet_hours", {{"enabled", Bool}, {"start", Text}, {"end", Text}}, Result::Unchecked},
      {"set_break_minutes", {{"minutes", U64}}, Result::Unchecked},
      {"set_response_mode", {{"mode", Text}}, Result::Unchecked},
      {"toggle_focus_mode", {}, Result::Unchecked},
      // Classification, user lists and the AI cache.
      {"reclassify", {{"kind", Text}, {"value", Text}, {"verdict", Text}, {"scope", OptText}}, Result::Unchecked},
      {"get_productivity_apps", {}, Result::Texts},
      {"get_productivity_domains", {}, Result::Texts},
      {"update_productivity_settings", {{"apps", Texts}, {"domains", Texts}}, Result::Unchecked},
      {"add_work_site", {{"domain", Text}}, Result::Unchecked},
      {"complete_onboarding", {{"apps", Texts}, {"domains", Texts}, {"search", Texts}}, Result::Unchecked},
      {"get_builtin_classification", {}, Result::Object, {"work", "distraction"}},
      {"get_ai_cache", {}, Result::List},
      {"get_ai_stats", {}, Result::Int},
      {"get_ai_available", {}, Result::Bool},
      {"clear_ai_cache", {}},
      {"set_ai_classification", {{"enabled", Bool}}},
      {"set_ai_override_builtin", {{"enabled", Bool}}},
      {"get_share_classifications", {}, Result::Bool},
      {"set_share_classifications", {{"enabled", Bool}}},
      // Installed applications.
      {"scan_top_apps", {}},
      {"scan_installed_apps", {}},
      {"search_installed_apps", {{"query", Text}}},
      {"get_app_icon", {{"osKey", Text}}},
      // Account.
      {"start_oauth", {{"provider", Text}}},
      {"sign_out", {}},
      {"get_account", {}, Result::Object, {"signedIn", "email", "aiClassification", "aiOverrideBuiltin"}},
      {"get_marketing_opt_in", {}},
      {"set_marketing_opt_in", {{"optIn", Bool}}},
      {"record_marketing_opt_in", {{"optIn", Bool}}},
      {"ack_marketing_prompt", {}},
      // Windows and the shell.
      {"set_panel_size", {{"width", F64}, {"height", F64}}, Result::Null},
      {"resize_popup", {{"height", F64}}, Result::Null},
      {"highlight_menubar_icon", {}, Result::Null},
      {"clear_menubar_highlight", {}, Result::Null},
      {"open_tour", {}},
      {"close_tour", {}},
      {"resize_tour", {{"height", F64}}},
      {"get_tour_seen", {}},
      {"get_backend_kind", {}},
      {"set_tour_seen", {}},
      {"get_autostart", {}},
      {"set_autostart", {{"enabled", Bool}}},
      {"open_url", {{"url", Text}}},
      {"log_js", {{"msg", Text}}},
      {"quit", {}},
  };
  return rows;
}

// An accepted value for each type, used to fill the arguments ahead of the one under test and to
// run the commands whose result is checked. The optional types give JSON null, which must count as
// "not set" and not as a wrong type.
json valid(Type t) {
  switch (t) {
    case Type::Bool: return false;
    case Type::Text: return "x";
    case Type::Texts: return json::array({"a"});
    case Type::U64: return 5;
    case Type::U32: return 5;
    case Type::F64: return 100.5;
    case Type::OptU32: return nullptr;
    case Type::OptText: return nullptr;
  }
  return nullptr;
}

// Values each type must refuse.
std::vector<json> wrong(Type t) {
  switch (t) {
    case Type::Bool: return {"true", 1};
    case Type::Text: return {5, json::array({"x"})};
    // A bare string must not pass for a list of one, and the mixed list has its bad element
    // second, so a reader that looks only at the first element is caught.
    case Type::Texts: return {"a", json::array({"a", 1})};
    case Type::U64: return {-1, 1.5, "5"};
    // 4294967296 is 2^32, one more than 32 bits hold; a reader that merely narrowed it would take
    // it as 0.
    case Type::U32: return {-1, 4294967296ull, "5"};
    case Type::F64: return {"1.5", true};
    // Null is not listed here because valid() passes it as an accepted value.
    case Type::OptU32: return {-1, "5"};
    case Type::OptText: return {5};
  }
  return {};
}

// Spares these types only the missing-key check; a value of the wrong type must still be refused.
bool optional_type(Type t) { return t == Type::OptU32 || t == Type::OptText; }

// Members are built in the order declared and destroyed in reverse: the shell needs the
// directory's path and the app needs the shell, so dir_ has to stay first, and it is removed last.
class CommandTable : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_dir(dir_.path());
    std::filesystem::create_directory(dir_ / "runtime");
    set_runtime_dir(dir_ / "runtime");
    auto opened = Storage::open(dir_ / "zuvra.db");
    // A fatal failure here leaves SetUp before the storage is taken out of the result, and
    // GoogleTest then skips the test body but still runs TearDown.
    ASSERT_TRUE(opened.ok());
    register_session_states(app_, std::move(opened).value(), AppSettings{});
    app_.manage<AccountState>(kAccountLockName);
    app_.manage<PopupAnchor>(kAnchorLock);
    app_.provide(routines_);
    register_program_commands(commands_);
  }
  // Runs before the members are destroyed, so the log is reset while its directory still exists.
  void TearDown() override { reset_log_for_tests(); }

  // An unregistered command is recorded as a failure and answered with a refusal, so the caller
  // always has an answer to look at. ASSERT_TRUE would not compile here, since the function
  // returns a value.
  CommandAnswer call(const Row& row, const json& args) {
    auto answer = commands_.dispatch(app_, row.name, args);
    EXPECT_TRUE(answer.has_value()) << row.name;
    return answer.value_or(CommandAnswer{false, "not registered"});
  }

  TempDir dir_;
  HeadlessShell shell_{HeadlessOptions{dir_.path()}};
  App app_{shell_};
  Routines routines_;
  Dispatcher commands_;
};

TEST_F(CommandTable, EveryRegisteredCommandIsInTheTable) {
  std::set<std::string> known;
  for (const Row& row : table()) known.insert(row.name);
  // The set merges equal names, so a row entered twice shows up as a count too low. Adding or
  // removing a command means changing this number too.
  EXPECT_EQ(known.size(), 63u);
  for (const std::string& name : commands_.names()) EXPECT_TRUE(known.count(name)) << name << " is not in the table";
}

TEST_F(CommandTable, EveryCommandInTheTableIsRegistered) {
  for (const Row& row : table()) EXPECT_TRUE(commands_.has(row.name)) << row.name << " is not registered";
}

TEST_F(CommandTable, ArgumentsAreReadByTheirKeysAndTypes) {
  for (const Row& row : table()) {
    // A command that is not registered is reported by the test above; here it would only repeat
    // that failure for each argument.
    if (!commands_.has(row.name)) continue;
    for (size_t k = 0; k < row.args.size(); ++k) {
      json args = json::object();
      // For set_quiet_hours with k = 1 this gives {"enabled": false}: the call without "start"
      // must be refused naming "start", then so must "start" = 5 and "start" = ["x"], while "end"
      // stays absent throughout.
      for (size_t i = 0; i < k; ++i) args[row.args[i].key] = valid(row.args[i].type);
      const std::string prefix = fmt::format("invalid args `{}` for command `{}`", row.args[k].key, row.name);
      if (!optional_type(row.args[k].type)) {
        const CommandAnswer missing = call(row, args);
        EXPECT_FALSE(missing.ok) << row.name << " without " << row.args[k].key;
        // Searching the dumped JSON finds the prefix inside the quoted text and leaves the wording
        // after it free.
        EXPECT_NE(missing.value.dump().find(prefix), std::string::npos) << missing.value.dump();
      }
      for (const json& bad : wrong(row.args[k].type)) {
        args[row.args[k].key] = bad;
        const CommandAnswer refused = call(row, args);
        EXPECT_FALSE(refused.ok) << row.name << " took " << row.args[k].key << " = " << bad.dump();
        EXPECT_NE(refused.value.dump().find(prefix), std::string::npos) << refused.value.dump();
      }
    }
  }
}

TEST_F(CommandTable, ResultsHaveTheirShapes) {
  for (const Row& row : table()) {
    if (row.result == Result::Unchecked || !commands_.has(row.name)) continue;
    json args = json::object();
    for (const Arg& a : row.args) args[a.key] = valid(a.type);
    const CommandAnswer answer = call(row, args);
    // Stops the whole test at the first refusal, so the rows after it go unchecked in that run.
    ASSERT_TRUE(answer.ok) << row.name << ": " << answer.value.dump();
    // The ordered type keeps keys as they were inserted; plain json would sort them and the order
    // check below would mean nothing.
    const ordered_json& v = answer.value;
    switch (row.result) {
      case Result::Null: EXPECT_TRUE(v.is_null()) << row.name; break;
      case Result::Bool: EXPECT_TRUE(v.is_boolean()) << row.name; break;
      case Result::Int: EXPECT_TRUE(v.is_number_integer()) << row.name; break;
      // Only the outer shape is checked, so an empty list passes, as it does for Texts.
      case Result::List: EXPECT_TRUE(v.is_array()) << row.name; break;
      case Result::Texts:
        ASSERT_TRUE(v.is_array()) << row.name;
        for (const auto& e : v) EXPECT_TRUE(e.is_string()) << row.name;
        break;
      // The braces give keys its own scope; without them the next case label would jump over its
      // initialisation, which C++ rejects.
      case Result::Object: {
        ASSERT_TRUE(v.is_object()) << row.name;
        std::vector<std::string> keys;
        for (const auto& [key, _] : v.items()) keys.push_back(key);
        EXPECT_EQ(keys, std::vector<std::string>(row.keys.begin(), row.keys.end())) << row.name;
        break;
      }
      case Result::Unchecked: break;
    }
  }
}

}  // namespace
}  // namespace zuvra::testing
