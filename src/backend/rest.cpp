// The REST interface to the user's rows (a subset of what PostgREST speaks: eq filters, select, limit, upserts
// merged on user_id), the three procedures and the push function. Every statement is scoped to the token's user.
#include <algorithm>

#include "backend/service.h"
#include "backend/tables.h"
#include "base/clock.h"
#include "base/time_text.h"

namespace zuvra::backend {

// The one description of what the REST interface exposes: a column listed here can be selected,
// filtered and written, and its type decides how values are converted. A table left out, such as
// push_notices, gets a 404 from table(). The list is built at the first call and lives until the
// program ends, so the pointers that find_table and find_column return into it stay valid.
const std::vector<TableDef>& rest_tables() {
  using T = ColumnType;
  static const std::vector<TableDef> tables = {
      {"user_settings",
       {{"user_id", T::Uuid},
        {"response_mode", T::Text},
        {"focus_mode", T::Bool},
        {"share_classifications", T::Bool},
        {"updated_by", T::Text},
        {"updated_at", T::Time}}},
      {"mailing_list",
       {{"user_id", T::Uuid}, {"marketing_opt_in", T::Bool}, {"prompt_answered_at", T::Time}, {"updated_at", T::Time}}},
      {"remote_sessions",
       {{"user_id", T::Uuid},
        {"active", T::Bool},
        {"mode", T::Text},
        {"budget_minutes", T::Int},
        {"escalation", T::Int},
        {"ask_after_secs", T::Int},
        {"end_prompt_at", T::Time},
        {"started_at", T::Time},
        {"source", T::Text},
        {"phone_drifting_since", T::Time},
        {"phone_still_working_at", T::Time},
        {"updated_at", T::Time}}},
  };
  return tables;
}

// Matches the exact name, case included. The names go into SQL as text, so this lookup and
// find_column are what keep a request's own words out of the statements.
const TableDef* find_table(std::string_view name) {
  for (const auto& t : rest_tables()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const Column* find_column(const TableDef& table, std::string_view name) {
  for (const auto& c : table.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

namespace {

// The error body that PostgREST clients expect: all four keys are present, with null for details
// when there are none.
Response pg_error(int status, const std::string& code, const std::string& message, const json& details = nullptr) {
  return json_response(status, {{"code", code}, {"details", details}, {"hint", nullptr}, {"message", message}});
}

const char* type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Bool:
      return "boolean";
    case ColumnType::Int:
      return "bigint";
    case ColumnType::Time:
      return "timestamp with time zone";
    case ColumnType::Uuid:
      return "uuid";
    default:
      return "text";
  }
}

// The stored form of a JSON value for a column, or nothing when the value does not fit the column's type.
std::optional<DbValue> to_db(const Column& c, const json& v) {
  // Null fits every column type; from_db turns it back into JSON null.
  if (v.is_null()) return DbValue{};
  switch (c.type) {
    case ColumnType::Bool:
      if (v.is_boolean()) return DbValue{static_cast<int64_t>(v.get<bool>())};
      return std::nullopt;
    case ColumnType::Int:
      // The JSON library holds non-negative parsed integers as unsigned, so 9223372036854775808
      // would turn negative in the conversion without this bound. A number with a fraction part,
      // even 1.0, is refused.
      if (v.is_number_integer() && (!v.is_number_unsigned() || v.get<uint64_t>() <= INT64_MAX)) {
        return DbValue{v.get<int64_t>()};
      }
      return std::nullopt;
    case ColumnType::Time: {
      if (!v.is_string()) return std::nullopt;
      const auto t = parse_rfc3339(v.get<std::string>());
      if (!t) return std::nullopt;
      // Times are stored in UTC whatever offset the client sent.
      return DbValue{to_rfc3339_utc(*t)};
    }
    // Uuid falls in here too: only a string is asked for, and table_write compares user_id with
    // the token's user itself.
    default:
      if (v.is_string()) return DbValue{v.get<std::string>()};
      return std::nullopt;
  }
}

json from_db(const Column& c, const DbValue& v) {
  // Booleans are stored as integers, so the column's type is needed to give back true rather than
  // 1.
  if (const auto* i = std::get_if<int64_t>(&v)) return c.type == ColumnType::Bool ? json(*i != 0) : json(*i);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return nullptr;
}

// The order is that of the table's definition; read_row relies on it to pair result columns with
// names.
std::string column_list(const TableDef& t) {
  std::string out;
  for (const auto& c : t.columns) out += (out.empty() ? "" : ", ") + std::string(c.name);
  return out;
}

// Does a stored value satisfy "column=eq.text" (or is.null / is.true / is.false)?
std::optional<bool> matches(const Column& c, const json& value, const std::string& filter) {
  // Unlike eq, these tests accept a null value: it satisfies is.null and fails is.true and
  // is.false. Any other word is a filter error.
  if (filter.starts_with("is.")) {
    const std::string what = filter.substr(3);
    if (what == "null") return value.is_null();
    if (what == "true" || what == "false") return value.is_boolean() && value.get<bool>() == (what == "true");
    return std::nullopt;
  }
  if (!filter.starts_with("eq.")) return std::nullopt;
  const std::string want = filter.substr(3);
  // As in SQL, null equals nothing. This also has to come before the time comparison, which reads
  // the value as a string.
  if (value.is_null()) return false;
  // Times are compared once parsed, not as text, and a filter that is not a time is an error
  // rather than a mismatch.
  if (c.type == ColumnType::Time) {
    const auto a = parse_rfc3339(value.get<std::string>());
    const auto b = parse_rfc3339(want);
    if (!b) return std::nullopt;
    return a && *a == *b;
  }
  if (value.is_string()) return value.get<std::string>() == want;
  // Integers and booleans are compared by their JSON text: 5 matches eq.5 but not eq.05.
  return value.dump() == want;
}

// The Prefer header is a comma-separated list, so "return=representation,
// resolution=merge-duplicates" satisfies both. A piece must match exactly once the blanks around
// it are gone.
bool prefers(const Request& r, std::string_view what) {
  const std::string p = r.header("prefer");
  size_t start = 0;
  while (start <= p.size()) {
    size_t comma = p.find(',', start);
    if (comma == std::string::npos) comma = p.size();
    std::string piece = p.substr(start, comma - start);
    piece.erase(0, piece.find_first_not_of(" \t"));
    // For an empty piece the search gives npos, and npos + 1 wraps to 0, so the erase is still
    // valid.
    piece.erase(piece.find_last_not_of(" \t") + 1);
    if (piece == what) return true;
    start = comma + 1;
  }
  return false;
}

// How long after the phone ends a session a desktop write of that same session is refused.
constexpr int64_t kPhoneEndHoldSecs = 60;

// Would this desktop write of the live row reopen the session the phone has just ended? The phone's end and a
// desktop publish of the same session (a heartbeat, an escalation change, a retry) can cross on the wire, and the
// later one is kept: the phone's end would be lost, and the desktop would never read it. A write that continues the
// ended session (no start of its own, or a start from before the phone's end) is refused for a minute: the
// desktop keeps it queued, reads the phone's end on its next pass and ends its session, and its end goes through.
// A session the desktop starts after the phone's end carries a later start, and every write of the phone passes.
bool reopens_phone_end(const json& row, const ordered_json& stored, const LocalTime& now) {
  if (stored.at("source") != "iphone" || stored.at("active") != false) return false;
  // Only a desktop write that says active is true can reopen the session; one that ends it, or
  // leaves active out, goes through.
  if (row.value("active", json()) != true || row.value("source", json()) == "iphone") return false;
  const auto ended = parse_rfc3339(stored.at("updated_at").get<std::string>());
  if (!ended) return false;
  const int64_t age = secs_between(*ended, now);
  // Ages from 0 to 59 seconds hold the write back. A negative age, after the clock was set back,
  // lets it pass, so a wrong clock cannot block the desktop for long.
  if (age < 0 || age >= kPhoneEndHoldSecs) return false;
  // The start the row would have: a heartbeat sends none and keeps the stored one.
  const auto sent = row.find("started_at");
  // A started_at that was sent counts even when it is null. The stored value goes through text
  // because it is an ordered_json and the sent one a json.
  const json start = sent != row.end() ? *sent : json::parse(stored.at("started_at").dump());
  // A missing or unreadable start leaves this empty, which counts as continuing the ended session.
  // With the phone's end at 12:00:00, a start at 12:00:00.9 is refused and one at 12:00:01 passes.
  const auto started = start.is_string() ? parse_rfc3339(start.get<std::string>()) : std::nullopt;
  // The desktop sends a session's start as now less its whole seconds of length, up to a second after the true
  // start: a start less than a second after the phone's end is still that session's.
  return !started || started->unix_nanos < ended->unix_nanos + 1'000'000'000;
}

}  // namespace

// The table name must be one that find_table knows, as the result is dereferenced unchecked. At
// most one row exists per user, so a single step is enough. The keys keep the order of the table's
// definition.
std::optional<ordered_json> Service::read_row(const std::string& table_name, const std::string& user_id) {
  const TableDef& t = *find_table(table_name);
  Stmt st = db_.prepare("SELECT " + column_list(t) + " FROM " + std::string(t.name) + " WHERE user_id = ?1");
  st.bind(1, user_id);
  if (!st.step()) return std::nullopt;
  ordered_json row = ordered_json::object();
  for (size_t i = 0; i < t.columns.size(); ++i) {
    row[std::string(t.columns[i].name)] = from_db(t.columns[i], st.column(static_cast<int>(i)));
  }
  return row;
}

// The caller must have checked each key and value as table_write does, since both lookups below
// are dereferenced unchecked. A merge changes just the columns that were sent, and updated_at. For
// {"active": true} the columns are user_id, active, updated_at, the marks ?1, ?2, ?3, and the
// update sets active and updated_at from excluded.
void Service::upsert_row(const std::string& name, const std::string& user_id, const json& row, Conflict conflict) {
  const TableDef& t = *find_table(name);
  std::string cols = "user_id", marks = "?1", updates;
  std::vector<DbValue> values = {user_id};
  for (const auto& [k, v] : row.items()) {
    if (k == "user_id" || k == "updated_at") continue;  // the token decides the one; the service stamps the other
    cols += ", " + k;  // a column of the table's definition: checked by the caller
    values.push_back(*to_db(*find_column(t, k), v));
    // The mark's number is the count of values after the push, so ?n is bound to the nth value;
    // pushing after this line would shift every mark.
    marks += ", ?" + std::to_string(values.size());
    updates += k + " = excluded." + k + ", ";
  }
  values.emplace_back(to_rfc3339_utc(clock().now_local()));
  cols += ", updated_at";
  marks += ", ?" + std::to_string(values.size());
  updates += "updated_at = excluded.updated_at";
  std::string sql = "INSERT INTO " + name + " (" + cols + ") VALUES (" + marks + ")";
  // Conflict::Refuse adds no clause: an existing row then raises a constraint error, which
  // table_write answers with 409.
  if (conflict == Conflict::Merge) {
    sql += " ON CONFLICT(user_id) DO UPDATE SET " + updates;
  } else if (conflict == Conflict::Ignore) {
    sql += " ON CONFLICT(user_id) DO NOTHING";
  }
  db_.run(sql, values);
}

// The path must already start with /rest/v1/, and the rest of it must be exactly a table's name.
// The check here is what lets the read and write below dereference find_table.
Response Service::table(const Request& r, const std::string& user_id) {
  const std::string name = r.path.substr(std::string_view("/rest/v1/").size());
  if (find_table(name) == nullptr) {
    return pg_error(404, "42P01", "relation \"public." + name + "\" does not exist");
  }
  if (r.method == "GET" || r.method == "HEAD") return table_read(r, name, user_id);
  if (r.method == "POST") return table_write(r, name, user_id);
  return pg_error(405, "PGRST117", "Unsupported HTTP method: " + r.method);
}

// Fetches the user's one row and applies the filters, limit and selection here rather than in SQL,
// so the answer is an array of one row or none.
Response Service::table_read(const Request& r, const std::string& name, const std::string& user_id) {
  const TableDef& t = *find_table(name);
  std::vector<std::string> select;
  const std::string sel = r.param("select").value_or("*");
  if (sel != "*") {
    size_t start = 0;
    // The bound includes the end, so a trailing comma yields an empty name and is refused as an
    // unknown column.
    while (start <= sel.size()) {
      size_t comma = sel.find(',', start);
      if (comma == std::string::npos) comma = sel.size();
      const std::string col = sel.substr(start, comma - start);
      if (find_column(t, col) == nullptr) return pg_error(400, "42703", "column " + name + "." + col + " does not exist");
      select.push_back(col);
      start = comma + 1;
    }
  } else {
    for (const auto& c : t.columns) select.emplace_back(c.name);
  }
  int64_t limit = INT64_MAX;
  if (const auto l = r.param("limit")) {
    try {
      size_t used = 0;
      // stoll throws when there are no digits or the number is too large, and the check of used
      // catches text after it, as in 5x; all of them end in the same 400.
      limit = std::stoll(*l, &used);
      if (used != l->size() || limit < 0) throw std::invalid_argument("limit");
    } catch (const std::exception&) {
      return pg_error(400, "PGRST102", "\"limit\" must be a non-negative integer");
    }
  }
  auto row = read_row(name, user_id);  // a user sees their own row, and only it
  // The filters are joined by and: one that fails is enough to empty the answer.
  for (const auto& [key, value] : r.params) {
    if (key == "select" || key == "limit") continue;
    const Column* c = find_column(t, key);
    if (c == nullptr) return pg_error(400, "42703", "column " + name + "." + key + " does not exist");
    const auto m = matches(*c, row ? json::parse(row->at(key).dump()) : json(), value);
    if (!m) return pg_error(400, "PGRST100", "failed to parse filter (" + value + ")");
    // The loop goes on after the row is dropped, so an unknown column in a later filter is still
    // reported. Later filters then see null, and none of them can bring the row back.
    if (!*m) row.reset();
  }
  ordered_json out = ordered_json::array();
  if (row && limit > 0) {
    ordered_json projected = ordered_json::object();
    // Columns come out in the order asked for, and a name given twice appears once because it is a
    // key.
    for (const auto& col : select) projected[col] = row->at(col);
    out.push_back(std::move(projected));
  }
  return json_response(200, out);
}

// Checks every row before it writes the first, so a bad row in an array leaves the table
// untouched. The phone's hold is checked next, and the writes then share one transaction.
Response Service::table_write(const Request& r, const std::string& name, const std::string& user_id) {
  const TableDef& t = *find_table(name);
  if (const auto oc = r.param("on_conflict"); oc && *oc != "user_id") {
    return pg_error(400, "42P10", "there is no unique or exclusion constraint matching the ON CONFLICT specification");
  }
  const auto body = parse_json(r.body);
  if (!body || !(body->is_object() || body->is_array())) return pg_error(400, "PGRST102", "Empty or invalid json");
  // A single object is handled as an array of one. An empty array passes every check, writes
  // nothing and is answered with 201.
  std::vector<json> rows;
  if (body->is_array()) {
    for (const auto& e : *body) rows.push_back(e);
  } else {
    rows.push_back(*body);
  }
  for (const auto& row : rows) {
    if (!row.is_object()) return pg_error(400, "PGRST102", "All object keys must match");
    // Equal size, together with every key being in the first row, means that all rows have the
    // same set of keys.
    if (row.size() != rows.front().size()) return pg_error(400, "PGRST102", "All object keys must match");
    for (const auto& [k, v] : row.items()) {
      if (!rows.front().contains(k)) return pg_error(400, "PGRST102", "All object keys must match");
      // upsert_row puts the key into its SQL as text and relies on this check.
      const Column* c = find_column(t, k);
      if (c == nullptr) {
        return pg_error(400, "PGRST204", "Could not find the '" + k + "' column of '" + name + "' in the schema cache");
      }
      // A row may leave user_id out, since the token supplies it, but may not name another user.
      if (k == "user_id" && v != user_id) {
        return pg_error(403, "42501", "new row violates row-level security policy for table \"" + name + "\"");
      }
      // Converted here just to test the fit; upsert_row converts again and dereferences the
      // result.
      if (!to_db(*c, v)) {
        return pg_error(400, "22P02", std::string("invalid input syntax for type ") + type_name(c->type) + ": " +
                                          (v.is_string() ? v.get<std::string>() : v.dump()));
      }
    }
  }
  // When a request asks for both resolutions, merging wins.
  const bool merge = prefers(r, "resolution=merge-duplicates");
  const bool ignore = prefers(r, "resolution=ignore-duplicates");
  // Only a merge can overwrite the stored row, so only a merge needs this check. One offending row
  // refuses the whole request.
  if (name == "remote_sessions" && merge) {
    if (const auto stored = read_row(name, user_id)) {
      const LocalTime now = clock().now_local();
      for (const auto& row : rows) {
        if (reopens_phone_end(row, *stored, now)) {
          return pg_error(409, "PT409", "the phone ended this session at " + stored->at("updated_at").get<std::string>());
        }
      }
    }
  }
  // The commit is reached only when every row has gone in. All rows carry the same user_id: in a
  // merge the later ones overwrite the earlier, and with Conflict::Refuse a second row collides
  // with the first.
  Transaction tx(db_);
  for (const auto& row : rows) {
    try {
      upsert_row(name, user_id, row, merge ? Conflict::Merge : ignore ? Conflict::Ignore : Conflict::Refuse);
    } catch (const DbError& e) {
      // SQLite's extended codes keep the primary code in the low byte: 1555, a primary key
      // conflict, masks to 19, SQLITE_CONSTRAINT.
      if ((e.code & 0xff) != SQLITE_CONSTRAINT) throw;
      return pg_error(409, "23505", "duplicate key value violates unique constraint \"" + name + "_pkey\"",
                      "Key (user_id)=(" + user_id + ") already exists.");
    }
  }
  tx.commit();
  // The answer holds the row as now stored, with the columns the request did not send, and just
  // once however many rows were sent.
  if (prefers(r, "return=representation")) {
    ordered_json out = ordered_json::array();
    if (auto stored = read_row(name, user_id)) out.push_back(std::move(*stored));
    return json_response(201, out);
  }
  Response created;
  created.status = 201;
  return created;
}

// The procedures take one argument each, a boolean for the two opt-in ones and a count for
// record_my_classification, and answer with a bare JSON value: the choice, or the new total.
Response Service::rpc(const Request& r, const std::string& user_id) {
  const std::string name = r.path.substr(std::string_view("/rest/v1/rpc/").size());
  const bool opt_in = name == "set_marketing_opt_in" || name == "record_marketing_opt_in";
  const char* arg = opt_in ? "p_opt_in" : "p_count";
  if (!opt_in && name != "record_my_classification") {
    return pg_error(404, "PGRST202", "Could not find the function public." + name + " in the schema cache");
  }
  if (r.method != "POST") return pg_error(405, "PGRST101", "Cannot use the " + r.method + " method on RPC");
  const auto body = parse_json(r.body);
  if (!body || !body->is_object()) return pg_error(400, "PGRST102", "Empty or invalid json");
  // A wrong argument name is answered like an unknown function, because PostgREST finds a function
  // by its name and arguments together.
  if (body->size() != 1 || !body->contains(arg)) {
    return pg_error(404, "PGRST202", "Could not find the function public." + name + "(" + arg + ") in the schema cache");
  }
  const json& v = body->at(arg);
  const std::string stamp = to_rfc3339_utc(clock().now_local());
  if (opt_in) {
    if (!v.is_boolean()) return pg_error(400, "22P02", "invalid input syntax for type boolean: " + v.dump());
    // record_marketing_opt_in stamps prompt_answered_at. set_marketing_opt_in passes null, and
    // COALESCE then keeps the earlier stamp, so changing the choice later does not lose when the
    // prompt was answered.
    db_.run(
        "INSERT INTO mailing_list (user_id, marketing_opt_in, prompt_answered_at, updated_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(user_id) DO UPDATE SET marketing_opt_in = excluded.marketing_opt_in, "
        "prompt_answered_at = COALESCE(excluded.prompt_answered_at, prompt_answered_at), updated_at = excluded.updated_at",
        {user_id, static_cast<int64_t>(v.get<bool>()),
         name == "record_marketing_opt_in" ? DbValue{stamp} : DbValue{}, stamp});
    return json_response(200, v.get<bool>());
  }
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
    return pg_error(400, "22P02", "invalid input syntax for type bigint: " + v.dump());
  }
  // The overflow test in the statement below also depends on this: subtracting a negative count
  // from the maximum would itself overflow.
  if (v.get<int64_t>() < 0) return pg_error(400, "P0001", "p_count must not be negative");
  // The sum and the read share a transaction, so the total returned is the one this call produced.
  Transaction tx(db_);
  // The total stops at the largest 64-bit integer. The test subtracts instead of adding so that it
  // cannot overflow: with a total 2 below the maximum and a count of 5, the total exceeds the
  // maximum less 5, and the maximum is stored.
  db_.run(
      "INSERT INTO classification_counts (user_id, total, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(user_id) DO UPDATE SET total = CASE WHEN total > 9223372036854775807 - excluded.total "
      "THEN 9223372036854775807 ELSE total + excluded.total END, "
      "updated_at = excluded.updated_at",
      {user_id, v.get<int64_t>(), stamp});
  Stmt st = db_.prepare("SELECT total FROM classification_counts WHERE user_id = ?1");
  st.bind(1, user_id);
  st.step();
  const int64_t total = st.integer(0).value_or(0);
  tx.commit();
  return json_response(200, total);
}

// Records the notice in push_notices for a user with a registered phone. The body is checked
// before the device, so a malformed notice gets 400 even when no phone is registered.
Response Service::push(const Request& r, const std::string& user_id) {
  if (r.path != "/functions/v1/session-push") return json_response(404, {{"error", "Function not found"}});
  if (r.method != "POST") return json_response(405, {{"error", "method not allowed"}});
  const auto body = parse_json(r.body);
  // A missing type reads as null here and fails the string test like any other wrong type.
  if (!body || !body->is_object() || !body->value("type", json()).is_string()) {
    return json_response(400, {{"error", "a notice is a JSON object with a text \"type\""}});
  }
  Stmt st = db_.prepare("SELECT 1 FROM phone_devices WHERE user_id = ?1");
  st.bind(1, user_id);
  if (!st.step()) return json_response(404, {{"error", "no registered device"}});
  Transaction tx(db_);
  db_.run("INSERT INTO push_notices (user_id, received_at, body) VALUES (?1, ?2, ?3)",
          {user_id, to_rfc3339_utc(clock().now_local()), dump_json(*body)});
  // Keeps the user's 200 notices with the highest ids. It runs in the transaction of the insert,
  // so the new notice is counted and the table does not grow without bound.
  db_.run("DELETE FROM push_notices WHERE user_id = ?1 AND id NOT IN "
          "(SELECT id FROM push_notices WHERE user_id = ?1 ORDER BY id DESC LIMIT 200)",
          {user_id});
  tx.commit();
  return json_response(200, {{"sent", 1}});
}

}  // namespace zuvra::backend
