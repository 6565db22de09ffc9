/*
 * Holds one failed publish in a memory slot and mirrors it as JSON in the settings store, so that
 * it outlives a restart. restore_pending fills the slot from the stored text; retry_pending then
 * drops the entry or hands it to publish_inner along with its seq. Slot and store are written in
 * separate steps, each under its own lock.
 */
#include "phone/pending.h"

#include "base/guarded.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time_text.h"
#include "phone/publish.h"
#include "phone/requests.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

constexpr std::string_view kPendingKey = "remote_session_pending";

Guarded<std::optional<Pending>>& pending_slot() {
  static auto* slot = new Guarded<std::optional<Pending>>("pending lock");
  return *slot;
}

}  // namespace

// The seq is left out because numbering starts over with each run. A restored entry has seq 0,
// older than any publish of this run.
std::string pending_json(const Pending& p) {
  ordered_json j;
  j["active"] = p.active;
  j["mode"] = p.mode;
  j["budget_minutes"] = p.budget_minutes;
  j["queued_at"] = to_rfc3339_utc(p.queued_at, true);
  j["announced"] = p.announced;
  return dump_json(j);
}

std::optional<Pending> parse_pending(std::string_view text) {
  const auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json& j = *value;
  // Presence is tested first: on a const object, j[k] with a missing key is undefined behaviour.
  auto has = [&](const char* k, bool (json::*is)() const noexcept) { return j.contains(k) && (j[k].*is)(); };
  if (!has("active", &json::is_boolean) || !has("mode", &json::is_string) ||
      !has("budget_minutes", &json::is_number_integer) || !has("queued_at", &json::is_string) ||
      !has("announced", &json::is_boolean)) {
    return std::nullopt;
  }
  // A larger number, such as 9223372036854775808, would turn negative when read as int64_t.
  if (j["budget_minutes"].is_number_unsigned() && j["budget_minutes"].get<uint64_t>() > INT64_MAX) return std::nullopt;
  const auto queued = parse_rfc3339(j["queued_at"].get<std::string>());
  if (!queued) return std::nullopt;
  Pending p;
  p.active = j["active"].get<bool>();
  p.mode = j["mode"].get<std::string>();
  p.budget_minutes = j["budget_minutes"].get<int64_t>();
  p.queued_at = LocalTime{queued->unix_nanos, 0};
  p.announced = j["announced"].get<bool>();
  return p;
}

std::optional<Pending> pending_publish() {
  return pending_slot().with([](const std::optional<Pending>& p) { return p; });
}

void set_pending_publish(std::optional<Pending> p) {
  pending_slot().with([&](std::optional<Pending>& slot) { slot = std::move(p); });
}

// A failure numbered 7 outlives a success numbered 5; the false returned then tells the caller to
// leave the stored copy in place.
bool clear_pending_up_to(uint64_t seq) {
  return pending_slot().with([&](std::optional<Pending>& slot) {
    if (slot && slot->seq <= seq) slot.reset();
    return !slot.has_value();
  });
}

void persist_pending(App& app, const std::optional<Pending>& p) {
  const std::string value = p ? pending_json(*p) : std::string();
  try {
    app.state<Storage>().with([&](Storage& db) { (void)db.set_setting(kPendingKey, value); });
  } catch (const PoisonedLock&) {
    // The queue works on in memory.
  }
}

void restore_pending(App& app) {
  std::string text;
  try {
    text = app.state<Storage>().with([](Storage& db) {
      auto v = db.get_setting(kPendingKey);
      return v.ok() && v.value() ? *v.value() : std::string();
    });
  } catch (const PoisonedLock&) {
    return;
  }
  if (text.empty()) return;
  auto p = parse_pending(text);
  if (!p) {
    persist_pending(app, std::nullopt);
    return;
  }
  if (secs_between(p->queued_at, clock().now_local()) > kPendingMaxAgeSecs) {
    persist_pending(app, std::nullopt);
    log_ts("dropped a queued publish left by a previous run: too old");
    return;
  }
  log_ts("restored a queued publish from a previous run: active={}", p->active);
  set_pending_publish(std::move(p));
}

void retry_pending(App& app) {
  const auto held = pending_publish();
  if (!held) return;
  // Only a start depends on a live session; a queued end is still sent after the session is over.
  if (held->active && !session_is_live(app)) {
    set_pending_publish(std::nullopt);
    persist_pending(app, std::nullopt);
    log_ts("dropped a queued start: the session ended before it landed");
    return;
  }
  const int64_t age = secs_between(held->queued_at, clock().now_local());
  if (age > kPendingMaxAgeSecs) {
    set_pending_publish(std::nullopt);
    persist_pending(app, std::nullopt);
    log_ts("gave up on a dropped publish after {}s: active={}", kPendingMaxAgeSecs, held->active);
    return;
  }
  if (!held->announced) {
    log_ts("retrying dropped publish: active={}", held->active);
    pending_slot().with([](std::optional<Pending>& slot) {
      if (slot) slot->announced = true;
    });
  }
  PublishOptions o;
  o.active = held->active;
  o.mode = held->mode;
  o.budget_minutes = held->budget_minutes;
  o.live_only = true;
  o.retry_of = held->seq;
  publish_inner(app, std::move(o));
  pending_slot().with([&](std::optional<Pending>& slot) {
    // An entry with the same content here is taken as the retry having failed again: queue_failed
    // gave it a new queued_at and cleared announced. Putting both back keeps the age counting from
    // the first failure, so the 600-second limit can be reached, and keeps the retry line from
    // being logged on each pass.
    if (slot && slot->same_content(*held)) {
      slot->queued_at = held->queued_at;
      slot->announced = true;
    }
  });
}

}  // namespace zuvra
