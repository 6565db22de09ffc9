// The two pages the service shows in a browser: the sign-in confirmation and the companion that plays the phone.
#pragma once

#include <string>
#include <string_view>

namespace zuvra::backend {

// Asks the person to confirm the sign-in of the account (an e-mail they may change) into Zuvra; the form posts the
// flow id back to /auth/v1/authorize/confirm.
std::string confirm_page(std::string_view flow_id, std::string_view default_email);

// The companion page: picks an account, registers itself as its phone, shows the live-session row and the notices
// as they arrive, and writes the row as the phone app does.
std::string companion_page();

// Text made safe inside HTML text and attribute values.
std::string html_escape(std::string_view text);

}  // namespace zuvra::backend
