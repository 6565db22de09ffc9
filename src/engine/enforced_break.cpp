/*
 * Runs a break lock from start to end: record the break, open the overlays, freeze applications
 * under a guardian, and mark the lock in the tracker with a deadline. The detection pass normally
 * ends it, and a watchdog thread steps in when that does not happen. The frozen processes are
 * listed in the tracker and in a recovery file, which serves when the tracker's lock is poisoned.
 * Slow work is done outside the tracker's lock, so the phase is tested again before the lock is
 * set. Whoever clears the tracker's flag first does the clean-up.
 */
#include "engine/enforced_break.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "app/events.h"
#include "base/log.h"
#include "base/threads.h"
#include "base/time_text.h"
#include "detect/break_overlays.h"
#include "detect/break_recovery.h"
#include "detect/browser_tabs.h"
#include "detect/suspendable.h"
#include "engine/process_values.h"
#include "platform/app_windows.h"
#include "platform/break_guardian.h"
#include "session/settings.h"
#include "session/tracker.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

// The guardian of the running lock (one lock a process at most). A leaf lock: nothing else is taken under it.
std::mutex g_guardian_mutex;
std::unique_ptr<BreakGuardian> g_guardian;

// Swaps under the mutex but releases the previous guardian after leaving it, which keeps the mutex
// a leaf lock. Passing null just lets the current one go.
void keep_guardian(std::unique_ptr<BreakGuardian> guardian) {
  std::unique_ptr<BreakGuardian> old;
  {
    std::lock_guard<std::mutex> l(g_guardian_mutex);
    old = std::exchange(g_guardian, std::move(guardian));
  }
  if (old) old->release();
}

void release_guardian() { keep_guardian(nullptr); }

// The processes to freeze, held by a guardian and listed in the recovery file; none when either cannot be had.
std::vector<ProcessRef> secure_targets(App& app, const std::optional<std::filesystem::path>& recovery) {
  const BreakLockConfig config = break_lock_config(app);
  std::vector<ProcessRef> targets = suspendable_app_pids(config, ::getpid());
  std::unique_ptr<BreakGuardian> guardian;
  if (!targets.empty()) {
    guardian = BreakGuardian::start(config.guardian, targets);
    if (guardian) {
      // Continue with what the guardian really holds, which replaces the list asked for, so no
      // process is frozen without it.
      targets = guardian->held();
    } else {
      log_ts("Break lock: no guardian could be started - no app frozen");
      targets.clear();
    }
  }
  // Written before anything is frozen; without it nothing is.
  if (!recovery || !write_recovery_file(*recovery, targets)) {
    if (!targets.empty()) log_ts("Break lock: recovery file not written - no app frozen");
    targets.clear();
    if (guardian) guardian->release();
    guardian.reset();
  }
  // Also called with null, which releases a guardian left from an earlier lock.
  keep_guardian(std::move(guardian));
  return targets;
}

// Errors are ignored, so calling this when no file exists does no harm.
void forget_recovery_file(App& app) {
  if (const auto path = break_recovery_path(app)) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

}  // namespace

// The order matters: the row before anything visible, the guardian and the recovery file before
// the first suspend, and the tracker's flag last. Each later failure undoes what came before it,
// except the stored row, which stays.
Outcome take_break(App& app) {
  struct Seen {
    bool go = false;
    std::optional<int64_t> session_id;
    uint32_t snoozes = 0;
    std::optional<LocalTime> reminder_at;
  };
  // One look under the lock gathers all that the row needs; the lock is not held during the
  // browser query and the writes that follow.
  const Seen seen = app.state<Tracker>().with([](Tracker& t) {
    if (t.phase != TrackerPhase::Active || t.break_lock) return Seen{};
    return Seen{true, t.session_id, t.break_snooze_count, t.break_reminder_at};
  });
  if (!seen.go) return Outcome::refused();

  const std::vector<std::string> urls = seen.session_id ? open_browser_active_urls() : std::vector<std::string>{};
  // The row carries the time the reminder appeared, or the present when the break was taken
  // without one.
  const std::string trigger = to_rfc3339(seen.reminder_at.value_or(clock().now_local()));
  // The break's row and the tabs' addresses first: a break that cannot be recorded freezes nothing and shows
  // nothing. A tab address that cannot be kept is dropped; the break's row decides.
  const DbStatus stored = app.state<Storage>().with([&](Storage& db) {
    return db.transaction([&]() -> DbStatus {
      DbStatus row = db.run("INSERT INTO break_enforcement (session_id, trigger_time, snooze_count, break_taken) "
                            "VALUES (?1, ?2, ?3, 1)",
                            seen.session_id, trigger, static_cast<int64_t>(seen.snoozes));
      // Without a session there is nothing to park the addresses under, and a failed row ends the
      // transaction with its error.
      if (!row || !seen.session_id) return row;
      for (const std::string& url : urls) (void)db.park_url(*seen.session_id, url);
      return row;
    });
  });
  if (!stored) {
    log_ts("Enforced break not saved: {}", stored.error().message);
    return Outcome::not_saved("the break", stored.error());
  }

  app.post_to_main([&app] { open_break_overlays(app); });

  const auto recovery = break_recovery_path(app);
  std::vector<ProcessRef> targets = secure_targets(app, recovery);
  for (const ProcessRef& p : targets) suspend_pid(p);
  // Tested after freezing, when a grab held by a frozen process would block input. An unknown
  // answer counts as no grab, so the applications stay frozen.
  if (!targets.empty() && input_grabbed_elsewhere(break_lock_config(app).display).value_or(false)) {
    // A frozen application may hold the keyboard or the pointer: the desktop would take no input at all.
    for (const ProcessRef& p : targets) resume_pid(p);
    targets.clear();
    release_guardian();
    // Rewritten with an empty list, not deleted: under a poisoned tracker the file's existence is
    // what tells the watchdog that a lock was running.
    if (recovery) (void)write_recovery_file(*recovery, targets);
    log_ts("Break lock: the keyboard or pointer is held - apps resumed, the break goes on with its overlays");
  }

  const bool still_active = app.state<Tracker>().with([&](Tracker& t) {
    // The session may have ended during the steps above, which ran without the tracker's lock.
    if (t.phase != TrackerPhase::Active) return false;
    t.break_lock = true;
    // The five minutes start here, after the freezing, so the time spent on setup does not shorten
    // the break.
    t.break_lock_until = add_secs(clock().now_local(), kBreakLockSecs);
    t.suspended_pids = targets;
    return true;
  });
  // Woken after the flag is set; a watchdog woken earlier could find no lock and go back to sleep.
  if (still_active) break_lock_watch(app).wakeup.wake();
  if (!still_active) {
    // The session ended while the lock was being taken: nothing may stay frozen.
    for (const ProcessRef& p : targets) resume_pid(p);
    release_guardian();
    forget_recovery_file(app);
    app.post_to_main([&app] { close_break_overlays(app); });
    return Outcome::refused();
  }
  log_ts("Enforced break STARTED (5 min lock)");
  return Outcome::done();
}

// Counts in session seconds: a snooze at 1000 s lasts until 1300 s. The count goes into the next
// break's row and returns to 0 when a lock ends.
void snooze_break(App& app) {
  const std::optional<uint32_t> count = app.state<Tracker>().with([](Tracker& t) -> std::optional<uint32_t> {
    if (t.phase != TrackerPhase::Active || t.break_lock) return std::nullopt;
    t.break_snooze_count += 1;
    t.break_snooze_until = t.elapsed_secs() + kBreakSnoozeSecs;
    t.break_reminder_at.reset();
    return t.break_snooze_count;
  });
  if (!count) return;
  app.emit(events::kBreakEnforced, events::break_enforced(false));
  log_ts("Break reminder snoozed (#{})", *count);
}

int64_t get_break_remaining(App& app) {
  return app.state<Tracker>().with([](Tracker& t) -> int64_t {
    if (!t.break_lock || !t.break_lock_until) return 0;
    return span_secs(clock().now_local(), *t.break_lock_until);
  });
}

// The detection pass and the watchdog may both come here. Flag and process list are taken in one
// tracker call, so the second caller finds no lock and does nothing. An empty list differs from
// none: a lock that froze nothing still has overlays to close.
void end_break_lock(App& app, int64_t credit) {
  std::optional<std::vector<ProcessRef>> frozen = app.state<Tracker>().with([&](Tracker& t) {
    std::optional<std::vector<ProcessRef>> out;
    if (!t.break_lock) return out;
    out = std::exchange(t.suspended_pids, {});
    t.break_lock = false;
    t.break_lock_until.reset();
    const int64_t base = t.elapsed_secs() - credit;
    // With 2000 s elapsed and a credit of 300 the base becomes 1700; with 100 s elapsed it becomes
    // 0.
    t.break_reminder_base = base < 1 ? 0 : base;
    t.break_snooze_count = 0;
    t.break_snooze_until = 0;
    t.break_reminder_at.reset();
    return out;
  });
  if (!frozen) return;
  for (const ProcessRef& p : *frozen) resume_pid(p);
  release_guardian();
  forget_recovery_file(app);
  app.post_to_main([&app] { close_break_overlays(app); });
  app.emit(events::kBreakEnforced, events::break_enforced(false));
  log_ts("Enforced break ENDED - apps resumed, session continues");
}

void end_expired_break_lock(Pass& pass) {
  const std::optional<LocalTime> until =
      pass.app.state<Tracker>().with([](Tracker& t) { return t.break_lock_until; });
  // No deadline falls through as well. That covers a lock without one, and when no lock runs
  // end_break_lock returns at once.
  if (until && clock().now_local() < *until) return;
  end_break_lock(pass.app, PENDING_SLEEP_SECS.load());
}

bool break_lock_watchdog_check(App& app) {
  Guarded<Tracker>& tracker = app.state<Tracker>();
  bool overdue = false;
  try {
    // A deadline of 12:05:00 is overdue from 12:05:10, which leaves the detection pass time to end
    // the lock itself. A lock without a deadline is overdue immediately.
    overdue = tracker.with([](Tracker& t) {
      if (!t.break_lock) return false;
      return !t.break_lock_until || clock().now_local() >= add_secs(*t.break_lock_until, kWatchdogGraceSecs);
    });
  } catch (const PoisonedLock&) {
    // The tracker cannot be trusted: the recovery file says whether a lock was running.
    const auto path = break_recovery_path(app);
    std::error_code ec;
    overdue = path && std::filesystem::exists(*path, ec);
  }
  if (!overdue) return false;
  log_ts("Break-lock watchdog: deadline passed without resume - resuming suspended apps");
  // Comes before end_break_lock, which deletes the recovery file this step reads.
  recover_suspended_apps(app);
  // With a poisoned tracker end_break_lock could not take the lock it needs, so just the guardian
  // is released here.
  if (tracker.poisoned()) {
    release_guardian();
  } else {
    end_break_lock(app, 0);
  }
  return true;
}

// The mutex spans both the lookup and the provide, so two threads arriving together here cannot
// each create a watch and then wait on different ones.
BreakLockWatch& break_lock_watch(App& app) {
  static std::mutex making;
  std::lock_guard<std::mutex> l(making);
  if (auto* watch = app.try_service<BreakLockWatch>()) return *watch;
  auto made = std::make_shared<BreakLockWatch>();
  // Taken before the move, which leaves `made` empty; the object lives on in the application.
  BreakLockWatch& watch = *made;
  app.provide(std::move(made));
  return watch;
}

void run_break_lock_watchdog(App& app, BreakLockWatch& watch) {
  Guarded<Tracker>& tracker = app.state<Tracker>();
  while (true) {
    // Read before the tracker is looked at. If take_break sets the flag and wakes the watch after
    // that look, the count has moved past `seen` and wait_after does not sleep through the new
    // lock.
    const uint64_t seen = watch.wakeup.wakes();
    // False means the wakeup was stopped, which ends the loop here as it does in the wait below.
    if (!watch.wakeup.sleep_for(std::chrono::seconds(3))) return;
    break_lock_watchdog_check(app);
    bool running = true;  // a poisoned tracker: keep looking at the recovery file
    try {
      running = tracker.with([](Tracker& t) { return t.break_lock; });
    } catch (const PoisonedLock&) {
    }
    if (!running && !watch.wakeup.wait_after(seen)) return;
  }
}

void break_lock_watchdog(App& app) {
  name_this_thread("zuvra-watchdog");
  run_break_lock_watchdog(app, break_lock_watch(app));
}

// A refused or unsaved break reaches the page as a rejection, while a snooze that had no effect
// answers null like a successful one.
void register_enforced_break_commands(Dispatcher& dispatcher) {
  dispatcher.add("take_break", [](CommandCall& c) {
    c.state<Tracker>("tracker");
    reject_unless_saved(take_break(c.app));
    return ordered_json(nullptr);
  });
  dispatcher.add("snooze_break", [](CommandCall& c) {
    c.state<Tracker>("tracker");
    snooze_break(c.app);
    return ordered_json(nullptr);
  });
  dispatcher.add("get_break_remaining", [](CommandCall& c) {
    c.state<Tracker>("tracker");
    return ordered_json(get_break_remaining(c.app));
  });
}

}  // namespace zuvra
