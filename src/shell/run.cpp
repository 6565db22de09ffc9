#include "shell/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "account/commands.h"
#include "account/engine_hooks.h"
#include "account/sign_in.h"
#include "base/log.h"
#include "classify/ai_verdicts.h"
#include "classify/commands.h"
#include "detect/browser_host.h"
#include "detect/browser_link.h"
#include "detect/focus_block.h"
#include "detect/suspendable.h"
#include "engine/allows.h"
#include "engine/close_out.h"
#include "engine/enforced_break.h"
#include "engine/end_model.h"
#include "engine/onboarding.h"
#include "engine/pause.h"
#include "engine/reclassify.h"
#include "engine/session_end.h"
#include "engine/settings_commands.h"
#include "engine/status.h"
#include "platform/autostart.h"
#include "platform/break_guardian.h"
#include "platform/exit_signals.h"
#include "platform/global_shortcuts.h"
#include "platform/notifier.h"
#include "platform/opener.h"
#include "platform/single_instance.h"
#include "platform/window_closer.h"
#include "shell/app_config.h"
#include "shell/bridge.h"
#include "shell/command_line.h"
#include "app/events.h"
#include "shell/hotkey.h"
#include "engine/status_watch.h"
#include "shell/hover.h"
#include "shell/popup_place.h"
#include "shell/setup.h"
#include "shell/small_commands.h"

#include "platform/desktop_module.h"

namespace zuvra {

namespace {

constexpr int kPanicExit = 101;

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  // Background threads run to the end with the process; nothing is torn down under them.
  std::_Exit(code);
}

}  // namespace

void register_program_commands(Dispatcher& commands) {
  register_classify_commands(commands);
  register_account_commands(commands);
  register_enforced_break_commands(commands);
  register_session_commands(commands);
  register_end_model_commands(commands);
  register_status_commands(commands);
  register_pause_commands(commands);
  register_shell_commands(commands);
  register_allow_commands(commands);
  register_popup_commands(commands);
  register_highlight_commands(commands);
  register_settings_commands(commands);
  register_reclassify_commands(commands);
  register_onboarding_commands(commands);
}

namespace {

void print_popup_address(const HeadlessShell& shell) {
  // Standard output only: the address carries the popup's token and never goes to the log file.
  if (const auto popup = shell.window("popup")) {
    std::printf("popup: %s\n", popup->url.c_str());
    std::fflush(stdout);
  }
}

// The desktop shell when $DISPLAY names a display that answers and the shell's module is there (it is loaded only
// then); ZUVRA_SHELL=headless keeps the program headless all the same (a person who wants the address on standard
// output, or a run beside a desktop it must not touch).
std::unique_ptr<DesktopShell> open_desktop_shell(const std::filesystem::path& program) {
#ifdef ZUVRA_HAS_DESKTOP_MODULE
  const char* choice = std::getenv("ZUVRA_SHELL");
  if (choice != nullptr && std::string_view(choice) == "headless") return nullptr;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return nullptr;
  DesktopShellOptions options{app_data_dir(), std::nullopt};
  // How long a hidden window keeps its web view (measurements shorten it).
  if (const char* keep = std::getenv("ZUVRA_VIEW_KEEP_MS"); keep != nullptr && *keep >= '0' && *keep <= '9') {
    options.keep_hidden_views = std::chrono::milliseconds(std::strtoll(keep, nullptr, 10));
  }
  std::string why;
  std::unique_ptr<DesktopShell> desktop = DesktopShell::open(program, options, &why);
  if (!desktop) std::fprintf(stderr, "Zuvra: no desktop shell (%s): running headless\n", why.c_str());
  return desktop;
#else
  (void)program;
  return nullptr;
#endif
}

// At exit: the write-ahead logs merged, the database closed (a poisoned lock leaves it to the system).
void close_databases_at_exit(App& app) {
  try {
    close_databases(app);
  } catch (const std::exception& e) {
    log_ts("Database not closed at exit: {}", e.what());
  }
}

// A person running the headless program sees its desktop on standard output: each window with the address to open
// it at (never in the log file: the addresses carry the windows' tokens), its showing and hiding, its closing, and
// whether the program is a tray accessory or a regular application.
void print_desktop_change(const DesktopChange& c) {
  switch (c.kind) {
    case DesktopChange::Kind::Opened:
      std::printf("window opened: %s %s\n", c.label.c_str(), c.url.c_str());
      break;
    case DesktopChange::Kind::Shown:
      std::printf("window shown: %s\n", c.label.c_str());
      break;
    case DesktopChange::Kind::Hidden:
      std::printf("window hidden: %s\n", c.label.c_str());
      break;
    case DesktopChange::Kind::Closed:
      std::printf("window closed: %s\n", c.label.c_str());
      break;
    case DesktopChange::Kind::Policy:
      std::printf("activation policy: %s\n", c.policy == ActivationPolicy::Accessory ? "accessory" : "regular");
      break;
  }
  std::fflush(stdout);
}

}  // namespace

AppContext generate_context() { return AppContext{{popup_window_options()}, web_assets()}; }

std::optional<ThreadFailure> run_on_stack(size_t stack_bytes, const std::function<void()>& body) {
  struct Job {
    const std::function<void()>* body;
    std::optional<std::string> error;
  } job{&body, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          auto* j = static_cast<Job*>(p);
          try {
            (*j->body)();
          } catch (const std::exception& e) {
            j->error = e.what();
          } catch (...) {
            j->error = "unknown error";
          }
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return ThreadFailure{true, fmt::format("unable to create thread with {}MiB stack: {}", stack_bytes >> 20,
                                           std::strerror(rc))};
  }
  pthread_join(thread, nullptr);
  if (job.error) return ThreadFailure{false, *job.error};
  return std::nullopt;
}

std::filesystem::path app_data_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') return std::filesystem::path(data_home) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
}

void on_second_instance(App& app, const Routines& routines) {
  log_ts("Second instance blocked - showing the existing one");
  // The page expands once the popup is shown, never while it is still hidden.
  app.post_to_main([&app, show = routines.show_popup_at_anchor] {
    if (show) show(app);
    try {
      app.emit(events::kExpand, events::no_payload());
    } catch (const std::exception&) {
      // the pages hear of it at the next poll
    }
  });
}

void on_run_event(App& app, const Routines& routines, RunEvent event) {
  if (event == RunEvent::ExitRequested || event == RunEvent::Exit) close_out_before_exit(app, routines, "quit");
}

// Writes the browsers' host manifests for this program's file and says what was written.
int install_hosts() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  const char* home = std::getenv("HOME");
  if (ec || home == nullptr || home[0] != '/') {
    std::fprintf(stderr, "zuvra: cannot tell where this program or the home folder is\n");
    return 1;
  }
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path config_home =
      config != nullptr && config[0] == '/' ? std::filesystem::path(config) : std::filesystem::path(home) / ".config";
  for (const std::string& line : install_browser_hosts(program, home, config_home)) std::printf("%s\n", line.c_str());
  // An installed program has the extension under its prefix; a build's is in the source tree.
  const std::filesystem::path installed = program.parent_path().parent_path() / "share" / "zuvra" / "browser-extension";
  const bool from_install = std::filesystem::is_regular_file(installed / "manifest.json", ec);
  std::printf("Then load the extension from %s in each browser (see the README).\n",
              from_install ? installed.c_str() : "browser/extension");
  return 0;
}

int run(int argc, char** argv) {
  const CommandLine line = parse_command_line(std::span<char* const>(argv + (argc > 0 ? 1 : 0), argc > 1 ? argc - 1 : 0));
  switch (line.action) {
    case LaunchAction::PrintVersion:
      std::printf("%s\n", version_text().c_str());
      return 0;
    case LaunchAction::PrintHelp:
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    case LaunchAction::Refuse:
      std::fprintf(stderr, "%s\n", line.error.c_str());
      return 2;
    case LaunchAction::InstallBrowserHosts:
      return install_hosts();
    case LaunchAction::BrowserHost:
      return run_browser_host(line.caller, SingleInstance::default_dir(app_data_dir()));
    case LaunchAction::Run:
      break;
  }

  // The services and callbacks, in order: the one-instance guard, process control (the bridge's exit and restart),
  // notifications, launch at login, global shortcuts, the commands, the setup.
  auto routines = std::make_shared<const Routines>(program_routines());
  Dispatcher commands;
  register_program_commands(commands);
  const Shortcut hotkey = popup_hotkey();

  AppContext context;
  if (auto failure = run_on_stack(kContextStackBytes, [&] { context = generate_context(); })) {
    if (failure->not_started) {
      std::fprintf(stderr, "Zuvra: %s\n", failure->message.c_str());
    } else {
      std::fprintf(stderr, "Zuvra: the generated application context panicked during its creation: %s\n",
                   failure->message.c_str());
    }
    end_process(kPanicExit);
  }

  // The program's file, read now: a restart after an update starts what is at this path then.
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);

  HeadlessShell headless({app_data_dir()});
  std::unique_ptr<DesktopShell> desktop = open_desktop_shell(program);
  Shell& shell = desktop ? desktop->shell() : static_cast<Shell&>(headless);
  App app(shell);
  app.provide(std::const_pointer_cast<Routines>(routines));
  app.provide(commands);  // the tray shortcuts run the pause commands
  app.provide(system_opener());
  app.provide(system_autostart());
  app.provide<Notifier>(make_notify_send_notifier());
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    app.provide<WindowCloser>(make_x11_window_closer());
  }
  app.provide(std::make_shared<SessionEngineHooks>(SessionEngineHooks{routines->do_end_session}));
  app.provide(std::make_shared<BreakLockConfig>(BreakLockConfig{"", "pactl", guardian_beside_program()}));
  app.provide(std::make_shared<FocusBlockHook>(FocusBlockHook{focus_block_domain_now}));
  if (desktop) {
    app.provide<PointerSource>(desktop->pointer_source());
    app.provide<GlobalShortcuts>(desktop->global_shortcuts());
  }
  if (auto* shortcuts = app.try_service<GlobalShortcuts>()) {  // a desktop shell's; the headless one has none
    shortcuts->set_handler([&app, routines, hotkey](const Shortcut& s, ShortcutState state) {
      on_global_shortcut(app, *routines, hotkey, s, state);
    });
  }
  app.provide(std::make_shared<ShowPopupAtAnchor>(ShowPopupAtAnchor{routines->show_popup_at_anchor}));
  app.provide(std::make_shared<HoverWatch>());  // before the bridge: the popup's page may connect at once
  app.provide(std::make_shared<StatusWatch>());

  SingleInstance guard(SingleInstance::default_dir(app_data_dir()));
  guard.set_channel_handler(accept_browser_channel);
  std::vector<std::string> args(argv, argv + argc);
  const std::string cwd = std::filesystem::current_path(ec).string();
  switch (guard.claim(args, cwd, [&app, routines](const auto&, const auto&) { on_second_instance(app, *routines); })) {
    case SingleInstance::Role::Second:
      if (guard.error().empty()) {
        std::fprintf(stderr, "Zuvra is already running: it was asked to show itself.\n");
      } else {
        std::fprintf(stderr, "Zuvra is already running (%s).\n", guard.error().c_str());
      }
      end_process(0);
    case SingleInstance::Role::Unguarded:
      log_ts("Single-instance guard unavailable: {}", guard.error());
      break;
    case SingleInstance::Role::First:
      break;
  }

  Bridge bridge(app, commands, context.assets);
  try {
    bridge.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Zuvra: error building Zuvra: %s\n", e.what());
    end_process(kPanicExit);
  }
  if (desktop) {
    desktop->connect_pages(bridge.core(), [&bridge](std::string_view event, const ordered_json& payload) {
      bridge.broadcast(event, payload);
    });
  }
  connect_headless(headless, bridge);
  headless.on_desktop_change(print_desktop_change);

  on_exit_signals([&shell](int signo) {
    const char* name = sigabbrev_np(signo);
    log_ts("Exit requested (SIG{})", name != nullptr ? name : "?");
    shell.request_exit(0);
  });

  RunHooks hooks;
  hooks.windows = context.windows;
  hooks.setup = [&app, hotkey] { setup_app(app, SetupConfig{hotkey}); };
  const bool headless_run = &shell == &headless;
  hooks.on_event = [&, headless_run, routines](RunEvent event) {
    on_run_event(app, *routines, event);
    if (event != RunEvent::Ready) return;
    if (headless_run) print_popup_address(headless);
    // On a desktop the popup has a window of its own; its address goes out only when asked for (measurements).
    const char* print = std::getenv("ZUVRA_PRINT_POPUP");
    if (desktop && print != nullptr && std::string_view(print) == "1") {
      if (const auto url = desktop->window_url("popup"); url && url->find("://") != std::string::npos) {
        // The same page and token on the bridge's HTTP side, for a browser or a measurement from outside.
        const size_t path = url->find('/', url->find("://") + 3);
        std::printf("popup: %s%s\n", bridge.origin().c_str(), path == std::string::npos ? "/" : url->c_str() + path);
        std::fflush(stdout);
      }
    }
  };
  int code = 0;
  bool restart = false;
  try {
    if (desktop) {
      code = desktop->run(hooks);
      restart = desktop->restart_requested();
    }
    if (headless_run) {
      code = headless.run(hooks);
      restart = headless.restart_requested();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Zuvra: %s\n", e.what());
    end_process(kPanicExit);
  }
  bridge.stop();
  close_databases_at_exit(app);
  if (restart) {
    // The close-out has run; once the guard is released the new program takes it over.
    guard.release();
    log_ts("Restarting");
    std::fflush(nullptr);
    ::execv(program.c_str(), argv);
    log_ts("Restart failed: {}", std::strerror(errno));
  }
  end_process(code);
}

}  // namespace zuvra
