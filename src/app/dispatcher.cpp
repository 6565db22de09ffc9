/*
 * Looks up a command by name, runs its handler and turns the outcome into an answer. The handler
 * pulls its value arguments through CommandCall::arg, which finds the key, checks the JSON type
 * without converting text to numbers, and either returns the value or throws CommandRejected. That
 * exception carries its text out of the handler to dispatch, which answers with it. Integer
 * arguments share one range check.
 */
#include "app/dispatcher.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace zuvra {

namespace {

// How a JSON value reads in a rejection: "string \"15\"", "integer `-5`", "floating point `2.5`", ...
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", dump_json(v));
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: {
      const double d = v.get<double>();
      // A whole number is printed with one decimal, so 15.0 reads `15.0` and can't pass for an
      // integer. Infinity equals its own trunc, so the isfinite test keeps it out.
      if (std::isfinite(d) && d == std::trunc(d)) return fmt::format("floating point `{:.1f}`", d);
      return fmt::format("floating point `{}`", d);
    }
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

bool is_invalid_value(const json& v) {
  // A number of the right kind but outside the range reads "invalid value"; anything else "invalid type".
  return v.is_number_integer();
}

// Gives the number when it fits U, else nothing: for uint32_t 4294967295 passes and 4294967296
// doesn't. The unsigned test comes first because is_number_integer is true for unsigned values
// too, and one above the int64_t range would not survive being read as int64_t. A float such as
// 15.0 gives nothing.
template <class U>
std::optional<U> as_unsigned(const json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n <= std::numeric_limits<U>::max()) return static_cast<U>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= std::numeric_limits<U>::max()) return static_cast<U>(n);
  }
  return std::nullopt;
}

}  // namespace

// Null comes back only for an optional key, so callers asking for a required one dereference
// without a check. Arguments that aren't an object count as having no keys.
const json* CommandCall::find(std::string_view key, bool optional) const {
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  if (optional) return nullptr;
  throw CommandRejected(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                    command, command, key));
}

// For u32, -5 reads "invalid value" and 2.5 "invalid type"; an integer where a string was expected
// is also a wrong type.
void CommandCall::wrong(std::string_view key, const json& value, std::string_view expected) const {
  throw CommandRejected(fmt::format("invalid args `{}` for command `{}`: invalid {}: {}, expected {}", key, command,
                                    is_invalid_value(value) && expected.starts_with("u") ? "value" : "type",
                                    describe(value), expected));
}

std::string CommandCall::state_missing_text(std::string_view param) const {
  return fmt::format("state not registered for field `{}` on command `{}`: it must be registered before the command "
                     "is used",
                     param, command);
}

template <>
bool CommandCall::arg<bool>(std::string_view key) const {
  const json& v = *find(key, false);
  if (!v.is_boolean()) wrong(key, v, "a boolean");
  return v.get<bool>();
}

template <>
std::string CommandCall::arg<std::string>(std::string_view key) const {
  const json& v = *find(key, false);
  if (!v.is_string()) wrong(key, v, "a string");
  return v.get<std::string>();
}

template <>
std::vector<std::string> CommandCall::arg<std::vector<std::string>>(std::string_view key) const {
  const json& v = *find(key, false);
  if (!v.is_array()) wrong(key, v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const json& e : v) {
    // One bad element rejects the whole list, under the list's key.
    if (!e.is_string()) wrong(key, e, "a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

template <>
uint64_t CommandCall::arg<uint64_t>(std::string_view key) const {
  const json& v = *find(key, false);
  const auto n = as_unsigned<uint64_t>(v);
  if (!n) wrong(key, v, "u64");
  return *n;
}

template <>
uint32_t CommandCall::arg<uint32_t>(std::string_view key) const {
  const json& v = *find(key, false);
  const auto n = as_unsigned<uint32_t>(v);
  if (!n) wrong(key, v, "u32");
  return *n;
}

template <>
double CommandCall::arg<double>(std::string_view key) const {
  const json& v = *find(key, false);
  // Integers are accepted too: 15 arrives as 15.0.
  if (!v.is_number()) wrong(key, v, "f64");
  return v.get<double>();
}

template <>
std::optional<uint32_t> CommandCall::arg<std::optional<uint32_t>>(std::string_view key) const {
  const json* v = find(key, true);
  // A missing key and an explicit null both mean no value; a wrong type or range still rejects.
  if (v == nullptr || v->is_null()) return std::nullopt;
  const auto n = as_unsigned<uint32_t>(*v);
  if (!n) wrong(key, *v, "u32");
  return n;
}

template <>
std::optional<std::string> CommandCall::arg<std::optional<std::string>>(std::string_view key) const {
  const json* v = find(key, true);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong(key, *v, "a string");
  return v->get<std::string>();
}

void Dispatcher::add(std::string name, CommandHandler handler) {
  // The name is copied into the map, not moved, because the error text still needs it.
  if (!handlers_.emplace(name, std::move(handler)).second) throw std::logic_error("command registered twice: " + name);
}

bool Dispatcher::has(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : handlers_) out.push_back(name);
  return out;
}

std::optional<CommandAnswer> Dispatcher::dispatch(App& app, std::string_view name, const json& args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return std::nullopt;
  // The call borrows the name and arguments, so a handler must not keep it after returning.
  CommandCall call(app, name, args);
  // Only CommandRejected becomes an answer; other exceptions, such as NotRegistered, pass on to
  // the caller.
  try {
    return CommandAnswer{true, it->second(call)};
  } catch (const CommandRejected& r) {
    return CommandAnswer{false, ordered_json(r.what())};
  }
}

std::string Dispatcher::not_found_text(std::string_view name) { return fmt::format("command {} not found", name); }

}  // namespace zuvra
