/*
 * Brings the program from a ready main loop to its running state in one ordered pass, and closes
 * its databases at exit. The data directory is settled first, because the log, the runtime files
 * and the database are all placed by it. Settings and the stored sign-in are read next and become
 * shared states, which the tray, popup, hotkey and background threads can then reach through the
 * App. A missing updater, hotkey, sign-in or own backend is logged and start-up goes on, while a
 * missing directory, database or tray throws.
 */
#include "shell/setup.h"

#include <fmt/ranges.h>

#include <thread>
#include <utility>

#include "account/account_state.h"
#include "account/backend.h"
#include "backend/server.h"
#include "base/files.h"
#include "base/log.h"
#include "base/threads.h"
#include "classify/builtin.h"
#include "detect/block_page.h"
#include "detect/runtime_dir.h"
#include "engine/routines.h"
#include "platform/secret_store.h"
#include "platform/updater.h"
#include "session/settings.h"
#include "session/shared_states.h"
#include "session/tracker.h"
#include "shell/popup_anchor.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

// Cached AI verdicts may never make a built-in distraction host anything else.
void purge_contradicting_verdicts(Storage& db) {
  int64_t purged = 0;
  for (std::string_view host : DISTRACTION_DOMAINS) {
    DbResult<Statement> st =
        db.prepare("DELETE FROM ai_classifications WHERE domain = ?1 AND classification != 'distraction' RETURNING 1");
    // A host whose statement cannot be prepared or bound is skipped, and the remaining hosts are
    // still purged.
    if (!st || !st.value().bind_text(1, host)) continue;
    // RETURNING 1 gives one row for each deleted verdict, so counting rows counts deletions: three
    // true steps and then a false one add 3 to the total.
    int64_t rows = 0;
    while (true) {
      DbResult<bool> row = st.value().step();
      if (!row) {
        rows = 0;  // the statement failed: nothing was deleted
        break;
      }
      if (!row.value()) break;
      ++rows;
    }
    purged += rows;
  }
  if (purged > 0) log_ts("Purged {} AI verdict(s) that overrode a built-in distraction", purged);
}

void start_thread(App& app, const std::function<void(App&)>& body) {
  // The thread keeps a reference to the App, which must outlive it, but its own copy of the
  // routine. An empty routine starts no thread.
  if (body) spawn_thread([&app, body] { body(app); });
}

// The popup's look, and its move handler.
void style_popup(App& app, const Routines& routines) {
  if (!app.shell().has_window("popup")) return;
  app.shell().set_window_look("popup", WindowLook{});
  call_if_set(routines.install_popup_moved_handler, app);
}

void register_hotkey(App& app, const Shortcut& hotkey) {
  auto* shortcuts = app.try_service<GlobalShortcuts>();
  // A missing service and a refused registration both end up as an error text, so either one costs
  // only the hotkey and not the start-up.
  const auto error =
      shortcuts ? shortcuts->register_shortcut(hotkey) : std::optional<std::string>("no global shortcut service");
  if (error) log_ts("WARN: hotkey not registered: {}", *error);
}

// The program's own backend, run in process when no backend address is configured; the built-in default address
// points at it while it runs.
// This process's own requests to it are answered in process (see serve_in_process).
struct OwnBackend {
  // Null when the server's constructor threw; the destructor then only clears the default address.
  std::unique_ptr<backend::Server> server;
  ~OwnBackend() {
    // Runs before the member is destroyed, so the in-process handler, which holds a raw pointer to
    // the server, is withdrawn while the server still exists.
    if (server) stop_serving_in_process(server->url());
    set_default_backend({});
  }
};

void run_own_backend_when_unconfigured(App& app, const std::filesystem::path& dir) {
  // An OwnBackend that is already provided counts as running, so a second call does not start
  // another.
  if (backend_address_configured() || app.try_service<OwnBackend>() != nullptr) return;
  try {
    auto own = std::make_shared<OwnBackend>();
    own->server = std::make_unique<backend::Server>(dir);
    serve_in_process(own->server->url(),
                     [server = own->server.get()](const HttpRequest& r, std::string_view target,
                                                  InProcessDeadline deadline) {
                       return server->answer(r, target, deadline);
                     });
    set_default_backend({own->server->url(), own->server->anon_key()});
    log_ts("No backend configured - running our own at {}", own->server->url());
    // The App takes over the ownership; without this the server would be destroyed at the end of
    // the block and its address withdrawn again.
    app.provide(std::move(own));
  } catch (const std::exception& e) {
    log_ts("No backend configured, and our own could not start: {}", e.what());
  }
}

}  // namespace

void close_databases(App& app) {
  // Start-up may have stopped before either of these existed, so both are looked up with the try_
  // forms and skipped when absent.
  if (auto* own = app.try_service<OwnBackend>(); own != nullptr && own->server) own->server->service().checkpoint();
  if (auto* storage = app.try_state<Storage>()) storage->with([](Storage& db) { db.close(); });
}

WindowOptions onboarding_window_options() {
  WindowOptions w;
  w.label = "onboarding";
  w.page = "index.html?mode=onboarding";
  w.title = "Welcome to Zuvra";
  w.width = 680;
  w.height = 880;
  w.min_width = 560;
  w.min_height = 640;
  w.resizable = true;
  w.decorations = true;
  return w;  // no position: centred
}

void setup_app(App& app, const SetupConfig& config) {
  const Routines& routines = app.service<Routines>();

  if (app.try_service<Updater>() == nullptr) {
    log_ts("updater plugin init failed (updates disabled): {}", "no self-updater on this platform");
  }

  const std::filesystem::path dir = app.data_dir();
  // With an empty directory the database path below would become plain "zuvra.db", relative to
  // wherever the program was launched.
  if (dir.empty()) throw SetupFailed("no application data directory: neither XDG_DATA_HOME nor HOME is set");
  ensure_private_dir(dir);
  set_log_dir(dir);
  set_runtime_data_dir(dir);
  // Checked before the database is opened or a thread started, and the message names all the empty
  // routines at once.
  if (const auto unset = unset_routines(routines); !unset.empty()) {
    throw SetupFailed(fmt::format("routines left empty: {}", fmt::join(unset, ", ")));
  }
  // Comes before the phone sync and session refresh threads are started, so the default backend
  // address is already set when they run.
  run_own_backend_when_unconfigured(app, dir);

  const std::filesystem::path db_path = dir / "zuvra.db";
  log_ts("SQLite: {}", db_path.string());
  DbResult<Storage> opened = Storage::open(db_path);
  if (!opened) throw std::runtime_error("failed to open SQLite: " + opened.error().message);
  Storage storage = std::move(opened).value();
  // The storage is still a local object here, so it is used directly, without going through a
  // shared state.
  purge_contradicting_verdicts(storage);
  AppSettings settings = load_settings(storage);
  // Copied now because the settings are moved into their shared state below, and the flag is
  // needed several times after that.
  const bool onboarded = settings.onboarding_complete;

  // A store provided before setup is kept.
  if (app.try_service<SecretStore>() == nullptr) app.provide(open_secret_store());
  StoredSessionRead stored = read_stored_session(app.service<SecretStore>());
  // A store that did not answer is kept apart from one that holds no sign-in: the reason stays
  // available as a SignInUnread service, while the account starts from whatever session was
  // returned, or else empty.
  if (stored.unread) {
    log_ts("Sign-in not read - the secret store did not answer: {}", *stored.unread);
    app.provide(std::make_shared<SignInUnread>(SignInUnread{*stored.unread}));
  }
  AccountState account = std::move(stored.session).value_or(AccountState{});

  // From here on the local storage and settings are moved-from; later code must go through the
  // App's states.
  register_session_states(app, std::move(storage), std::move(settings), Tracker{});
  app.manage<AccountState>(kAccountLockName, std::move(account));
  app.manage<PopupAnchor>(kAnchorLock);

  call_if_set(routines.refresh_end_model, app);
  if (routines.build_tray) {
    if (auto error = routines.build_tray(app)) throw SetupFailed("tray icon: " + *error);
  }
  style_popup(app, routines);
  register_hotkey(app, config.hotkey);

  // The two starts exclude each other: before onboarding is complete the app is Regular and opens
  // the welcome window, afterwards it is Accessory and the popup shows itself later.
  app.shell().set_activation_policy(onboarded ? ActivationPolicy::Accessory : ActivationPolicy::Regular);
  if (!onboarded) app.shell().create_window(onboarding_window_options());
  call_if_set(routines.start_hover_monitor, app);
  const bool restored = routines.restore_paused_session && routines.restore_paused_session(app);
  // Skipped when a paused session was restored, so that this reset does not overwrite the block
  // state that belongs to it.
  if (!restored) write_block_state(false, false);
  if (routines.detection_loop) {
    // Behind a shared_ptr the closure stays copyable even if the sources can only be moved. The
    // thread body runs once, so they are moved out once.
    auto sources = std::make_shared<DesktopSources>(config.desktop_sources());
    spawn_thread([&app, loop = routines.detection_loop, sources] { loop(app, std::move(*sources)); });
  }
  start_thread(app, routines.distraction_pulse_loop);
  if (onboarded) {
    spawn_thread([&app, show = routines.show_popup_at_anchor] {
      // The wait sits on a thread of its own to keep the main loop free; the showing itself goes
      // back to the main thread.
      std::this_thread::sleep_for(kFirstPopupDelay);
      if (show) app.post_to_main([&app, show] { show(app); });
    });
  }

  call_if_set(routines.recover_suspended_apps, app);
  start_thread(app, routines.break_lock_watchdog);
  start_thread(app, routines.phone_sync_loop);
  start_thread(app, routines.refresh_session_on_launch);

  app.shell().listen("tray-shortcut", [&app, handle = routines.handle_tray_shortcut](const ordered_json& payload) {
    // The type is tested first because get_ref throws on a payload that is not a string.
    if (handle && payload.is_string() && !payload.get_ref<const std::string&>().empty()) {
      handle(app, payload.get<std::string>());
    }
  });
  log_ts("Zuvra running.");
  // Damaged pages are looked for after start-up, off its path: the look reads the whole file.
  spawn_thread([db_path] {
    name_this_thread("zuvra-db-check");
    report_database_damage(db_path);
  });
}

}  // namespace zuvra
