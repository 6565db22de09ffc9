/*
 * Registers the page command that returns the built-in site lists as JSON, then has the AI,
 * application catalogue and work-list modules add theirs.
 */
#include "classify/commands.h"

#include "classify/ai_commands.h"
#include "classify/app_catalogue.h"
#include "classify/builtin.h"
#include "classify/work_lists.h"

namespace zuvra {

void register_classify_commands(Dispatcher& dispatcher) {
  dispatcher.add("get_builtin_classification", [](CommandCall&) { return ordered_json(builtin_lists()); });
  register_ai_commands(dispatcher);
  register_catalogue_commands(dispatcher);
  register_work_list_commands(dispatcher);
}

}  // namespace zuvra
