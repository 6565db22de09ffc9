// The end of the onboarding wizard: the user's picks become the user's lists, onboarding is marked complete, the
// program starts at login from now on, and the running program switches from its onboarding window to the tray.
#pragma once

#include <string>
#include <vector>

#include "app/app.h"
#include "app/dispatcher.h"

namespace zuvra {

inline constexpr char kOnboardingWindow[] = "onboarding";

// Replaces the work applications, work sites and search sites with the cleaned picks and completes onboarding.
// When a setting cannot be stored the call is rejected (and logged) before onboarding counts as complete, and the
// wizard stays open. Launch at login that cannot be turned on is logged and does not stop the rest.
void complete_onboarding(App& app, const std::vector<std::string>& apps, const std::vector<std::string>& domains,
                         const std::vector<std::string>& search);

// "complete_onboarding" {apps, domains, search}: null.
void register_onboarding_commands(Dispatcher& dispatcher);

}  // namespace zuvra
