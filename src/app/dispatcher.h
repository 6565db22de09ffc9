// The command dispatcher: the one entry point for the pages' named commands. A handler reads its value arguments
// (camelCase keys) and then its shared states through CommandCall, in its parameter order; the first one that cannot
// be obtained rejects the call and the handler goes no further. Results are JSON in the records' field order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "app/app.h"

namespace zuvra {

// A rejection: the call is answered with `text` as a JSON string.
class CommandRejected : public std::runtime_error {
 public:
  explicit CommandRejected(const std::string& text) : std::runtime_error(text) {}
};

class CommandCall {
 public:
  CommandCall(App& app, std::string_view command, const json& args) : app(app), command(command), args_(args) {}

  App& app;
  const std::string_view command;

  // Value arguments. Supported types: bool, std::string, std::vector<std::string>, uint64_t, uint32_t, double,
  // std::optional<uint32_t>, std::optional<std::string>. A missing key or a value of the wrong type or range
  // throws CommandRejected naming the key and the command.
  template <class T>
  T arg(std::string_view key) const;

  // A shared state registered at setup; `param` is the handler's parameter name used in the rejection text.
  template <class T>
  Guarded<T>& state(std::string_view param) const {
    if (auto* s = app.try_state<T>()) return *s;
    throw CommandRejected(state_missing_text(param));
  }

 private:
  const json* find(std::string_view key, bool optional) const;
  [[noreturn]] void wrong(std::string_view key, const json& value, std::string_view expected) const;
  std::string state_missing_text(std::string_view param) const;
  const json& args_;
};

template <> bool CommandCall::arg<bool>(std::string_view) const;
template <> std::string CommandCall::arg<std::string>(std::string_view) const;
template <> std::vector<std::string> CommandCall::arg<std::vector<std::string>>(std::string_view) const;
template <> uint64_t CommandCall::arg<uint64_t>(std::string_view) const;
template <> uint32_t CommandCall::arg<uint32_t>(std::string_view) const;
template <> double CommandCall::arg<double>(std::string_view) const;
template <> std::optional<uint32_t> CommandCall::arg<std::optional<uint32_t>>(std::string_view) const;
template <> std::optional<std::string> CommandCall::arg<std::optional<std::string>>(std::string_view) const;

struct CommandAnswer {
  bool ok = true;        // resolved (value) or rejected (value is the rejection text)
  ordered_json value;
};

using CommandHandler = std::function<ordered_json(CommandCall&)>;

class Dispatcher {
 public:
  // Registers a command. A name registered twice is a programming error (std::logic_error).
  void add(std::string name, CommandHandler handler);
  bool has(std::string_view name) const;
  std::vector<std::string> names() const;

  // Runs the command on the calling thread (the main thread). Nothing when the name is not registered: the caller
  // answers with not_found_text.
  std::optional<CommandAnswer> dispatch(App& app, std::string_view name, const json& args) const;

  static std::string not_found_text(std::string_view name);

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

}  // namespace zuvra
