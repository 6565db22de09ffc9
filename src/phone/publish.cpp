/*
 * Sends the live-session row to the backend, one request at a time. Callers put numbered jobs on a
 * shared line, and drain_line works through them on a task that ends once the line is empty. A
 * success clears a queued failure numbered no higher than itself; a failure takes over the pending
 * slot, from which retry_pending sends it again through publish_inner.
 */
#include "phone/publish.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>

#include "account/account_state.h"
#include "account/backend.h"
#include "account/tasks.h"
#include "app/process_values.h"
#include "base/log.h"
#include "base/time_text.h"
#include "phone/pending.h"
#include "phone/push.h"
#include "phone/requests.h"
#include "session/settings.h"
#include "session/tracker.h"

namespace zuvra {

namespace {

struct PublishJob {
  // Not owned: the App must outlive its queued jobs.
  App* app;
  PublishOptions options;
  uint64_t seq;
  std::shared_ptr<std::promise<void>> done;  // set when someone waits for it
  AccountState account;  // the sign-in it was asked for under: a sign-out after it does not take its token away
};

// The one line every publish goes down. Jobs are numbered when they are asked for and run one at a time in that
// order on a short thread that lives while there is work.
struct PublishLine {
  std::mutex mutex;
  std::condition_variable idle;
  std::deque<PublishJob> jobs;
  // Changed only under the mutex, from the moment a task is needed until drain_line finds no job,
  // so two tasks never drain at once.
  bool running = false;
  uint64_t last_seq = 0;
};

PublishLine& line() {
  static auto* l = new PublishLine;  // never destroyed: the line's thread may outlive static destruction
  return *l;
}

// Tells publish_inner that it is on the draining thread, where waiting for a queued job would
// block the thread that has to run it.
thread_local bool on_publish_line = false;

void run_publish(App& app, const PublishOptions& o, uint64_t seq, const AccountState& account);

void drain_line() {
  on_publish_line = true;
  PublishLine& l = line();
  for (;;) {
    PublishJob job;
    {
      // The empty check and running = false share one lock with the push in enqueue. A job added
      // meanwhile is either seen here or finds running false and starts a new task.
      std::lock_guard<std::mutex> g(l.mutex);
      if (l.jobs.empty()) {
        l.running = false;
        l.idle.notify_all();
        return;
      }
      job = std::move(l.jobs.front());
      l.jobs.pop_front();
    }
    // An exception ends this job only; the promise below is still set, so a waiting caller is
    // released.
    try {
      run_publish(*job.app, job.options, job.seq, job.account);
    } catch (const std::exception& e) {
      log_ts("remote session publish stopped: {}", e.what());
    }
    if (job.done) job.done->set_value();
  }
}

AccountState account_now(App& app) {
  return app.state<AccountState>().with([](const AccountState& a) { return a; });
}

void enqueue(App& app, PublishOptions options, std::shared_ptr<std::promise<void>> done) {
  PublishLine& l = line();
  AccountState account = account_now(app);
  bool start = false;
  {
    std::lock_guard<std::mutex> g(l.mutex);
    // Numbering and pushing under one lock keeps the order of the deque the order of the numbers.
    l.jobs.push_back({&app, std::move(options), ++l.last_seq, std::move(done), std::move(account)});
    start = !l.running;
    l.running = true;
  }
  if (start) start_task(app, drain_line);
}

// Replaces whatever was queued, so only the latest failure is retried. Of the options, just
// active, mode and budget survive; retry_pending sets live_only itself and leaves the others at
// their defaults.
void queue_failed(App& app, const PublishOptions& o, uint64_t seq) {
  Pending p;
  p.active = o.active;
  p.mode = o.mode;
  p.budget_minutes = o.budget_minutes;
  p.queued_at = LocalTime{clock().now_local().unix_nanos, 0};
  p.announced = false;
  p.seq = seq;
  persist_pending(app, p);
  set_pending_publish(p);
}

void run_publish(App& app, const PublishOptions& o, uint64_t seq, const AccountState& account) {
  if (o.retry_of) {
    const auto held = pending_publish();
    if (!held || held->seq != *o.retry_of) return;  // a later publish has landed or failed since
  }
  if (o.live_only && o.active && !session_is_live(app)) return;

  json row = live_session_values(app, o);
  const BackendConfig backend = base_url();
  const auto answer = call_as_user(app, [&](const std::string& token, const std::string& user_id) {
    json r = row;
    r["user_id"] = user_id;
    // With merge-duplicates an existing row is updated, and columns left out of the body, such as
    // started_at in a heartbeat, keep their value.
    HttpRequest req = backend_request(backend, "POST", "/rest/v1/remote_sessions", token, json::array({r}),
                                      {"Prefer: resolution=merge-duplicates"});
    req.total_timeout = std::chrono::seconds(o.time_limit_secs);
    return req;
  }, nullptr, &account);
  if (!answer) {
    queue_failed(app, o, seq);
    log_ts("remote session publish skipped (no live token), queued for retry");
    return;
  }
  if (answer->status < 200 || answer->status > 299) {
    queue_failed(app, o, seq);
    log_ts("remote session publish failed ({}), queued for retry: {}", answer->status,
           first_chars(answer->body, 160));
    return;
  }
  if (clear_pending_up_to(seq)) persist_pending(app, std::nullopt);
  log_ts("remote session published: active={}", o.active);
  if (!o.suppress_push) {
    const BackendConfig b = base_url();
    post_push(app, b.url, b.key, session_notice(app, o.active, o.mode, o.budget_minutes), &account);
  }
  // The session can end while the request is under way, leaving a row that says active. The end
  // goes out at once, ahead of the next job. retry_of is reset because the slot was cleared above
  // and the check at the top would drop the end. The call nests only once, since end.active is
  // false.
  if (o.live_only && o.active && !session_is_live(app)) {
    log_ts("heartbeat landed after the session ended - re-publishing the end");
    PublishOptions end = o;
    end.active = false;
    end.include_start = true;
    end.live_only = false;
    end.retry_of.reset();
    run_publish(app, end, seq, account);
  }
}

}  // namespace

// A set end_ask_mins wins: 45 gives 2700. Otherwise s is three typical sessions, each counted as
// at least 60 seconds, or 10800 when none is known, and the answer is a quarter of s, at most
// 7200, or 1200 when s is under 4800. So 0 gives 2700, 1500 gives 4500 and thus 1200, and 12000
// gives 9000, cut to 7200.
int64_t ask_after_secs(std::optional<uint32_t> end_ask_mins, int64_t typical_session_secs) {
  if (end_ask_mins) return int64_t{*end_ask_mins} * 60;
  const int64_t p = typical_session_secs;
  const int64_t s = p > 0 ? 3 * std::max<int64_t>(p, 60) : 10800;
  return s >= 4800 ? std::min<int64_t>(s / 4, 7200) : 1200;
}

// An ended session sends explicit nulls and a zero escalation, which overwrite what an earlier
// active row left behind.
json live_session_values(App& app, const PublishOptions& o) {
  json row = {{"active", o.active},
              {"ask_after_secs", nullptr},
              {"budget_minutes", o.budget_minutes},
              {"end_prompt_at", nullptr},
              {"escalation", 0},
              {"mode", o.mode},
              {"source", "desktop"}};
  if (o.active) {
    row["escalation"] = escalation_level(app);
    const auto ask_mins = app.state<AppSettings>().with([](const AppSettings& s) { return s.end_ask_mins; });
    row["ask_after_secs"] = ask_after_secs(ask_mins, SESSION_PRIOR_SECS.load());
    const auto prompt = app.state<Tracker>().with([](const Tracker& t) { return t.end_prompt_at; });
    if (prompt) row["end_prompt_at"] = to_rfc3339_utc(*prompt);
  }
  if (o.include_start) {
    row["started_at"] = o.active ? json(effective_start_text(app)) : json(nullptr);
  }
  return row;
}

void publish(App& app, bool active, std::string mode, int64_t budget_minutes, bool suppress_push) {
  PublishOptions o;
  o.active = active;
  o.mode = std::move(mode);
  o.budget_minutes = budget_minutes;
  o.suppress_push = suppress_push;
  enqueue(app, std::move(o), nullptr);
}

void heartbeat(App& app, std::string mode, int64_t budget_minutes) {
  PublishOptions o;
  o.active = true;
  o.mode = std::move(mode);
  o.budget_minutes = budget_minutes;
  o.include_start = false;
  o.suppress_push = true;
  o.live_only = true;
  enqueue(app, std::move(o), nullptr);
}

// True means the job has run, not that the backend accepted it. On false the job stays on the line
// and still runs later. On the line's own thread the publish runs at once and the time limit is
// not applied.
bool publish_inner(App& app, PublishOptions options, std::optional<std::chrono::milliseconds> wait_at_most) {
  if (on_publish_line) {
    PublishLine& l = line();
    uint64_t seq = 0;
    {
      std::lock_guard<std::mutex> g(l.mutex);
      seq = ++l.last_seq;
    }
    run_publish(app, options, seq, account_now(app));
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  enqueue(app, std::move(options), std::move(done));
  if (!wait_at_most) {
    finished.wait();
    return true;
  }
  return finished.wait_for(*wait_at_most) == std::future_status::ready;
}

bool wait_for_publishes(std::chrono::milliseconds limit) {
  PublishLine& l = line();
  std::unique_lock<std::mutex> g(l.mutex);
  // An empty deque is not enough: the last job has left it while it is still being sent.
  return l.idle.wait_for(g, limit, [&] { return l.jobs.empty() && !l.running; });
}

}  // namespace zuvra
