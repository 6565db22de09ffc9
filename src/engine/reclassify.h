// The user's corrections: a site, one page of a site or an application marked as work or as distraction, from the
// popup or from the block page's "This is work" button. The item moves into the user's lists, and a work verdict
// takes it out of the running session's distraction handling at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/dispatcher.h"
#include "storage/db_result.h"

namespace zuvra {

// Applies one correction. `kind` "site" is a website, anything else an application; `verdict` "distraction" marks a
// distraction, anything else work; `scope` "page" limits a site to its page; `source` says where it came from
// ("panel", "block_page"). Nothing happens for a value that names nothing. When the lists cannot be stored the
// correction stops there and the database's error is returned; the session is left as it was.
DbStatus apply_reclassify(App& app, std::string_view kind, std::string_view value, std::string_view verdict,
                          const std::optional<std::string>& scope, std::string_view source);

// "reclassify" {kind, value, verdict, scope?}: the popup's correction; null, or rejected when the lists could not
// be stored.
void register_reclassify_commands(Dispatcher& dispatcher);

}  // namespace zuvra
