// The user's work lists as the settings pages read and replace them, and a quick way to add one work site.
#pragma once

#include <mutex>
#include <string_view>

#include "app/app.h"
#include "app/dispatcher.h"

namespace zuvra {

// Held while a user list is read, changed and stored again, so that two edits (a command on the main thread and a
// correction from the detection loop) never drop each other's change. Taken before any shared lock.
std::unique_lock<std::mutex> lock_list_edits();

// When the AI cache holds a label for `cache_key` that is not `verdict_word`, records the disagreement as an
// anonymous feedback row naming `name`. A failed lookup counts as no label.
void note_disagreement(const App& app, std::string_view cache_key, std::string_view name, std::string_view verdict_word);

// Adds one work site (the host of what was typed); nothing when it names no host. A list that cannot be stored
// rejects the call.
void add_work_site(const App& app, std::string_view domain);

// get_productivity_apps, get_productivity_domains, update_productivity_settings, add_work_site.
void register_work_list_commands(Dispatcher& dispatcher);

}  // namespace zuvra
