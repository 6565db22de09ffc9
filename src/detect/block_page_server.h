// The block page for browsers that may not open a local file from an extension (Firefox never lets one; Chromium
// only with file access): the same two files, served on 127.0.0.1 under a random secret path, so the page loads
// its state script by the same relative address. Started at the first need; it keeps its port and secret across
// runs when it can (they are kept in the private runtime folder), so a tab parked by an earlier run still loads.
#pragma once

#include <optional>
#include <string>

namespace zuvra {

// "http://127.0.0.1:{port}/{secret}/zuvra_parked.html", starting the server if needed; nothing when it cannot run.
std::optional<std::string> served_block_page_prefix();

// The same when the server already runs, without starting it.
std::optional<std::string> running_block_page_prefix();

// The address the server had last time it ran (from the runtime folder), if any: parked tabs may still show it.
std::optional<std::string> earlier_block_page_prefix();

// Stops the server (tests, exit); the next served_block_page_prefix() starts it again.
void stop_block_page_server();

}  // namespace zuvra
