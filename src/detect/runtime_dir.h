// The private directory of the block page and its state script: $XDG_RUNTIME_DIR/app.zuvra.desktop (0700) when
// that runtime directory is usable, else the 0700 folder "runtime" inside the (0700) data folder, the same on every
// run, and only when that cannot be had a new 0700 directory of our own under the temp directory. Browsers load the
// files from there (they run as the same user); nobody else can read or replace them.
#pragma once

#include <filesystem>

namespace zuvra {

// The directory, chosen (and made) once per process at the first call; empty when none could be made.
std::filesystem::path runtime_dir();

// Chooses (and makes) a directory by the rule above, afresh; runtime_dir() keeps the first one it gets.
std::filesystem::path choose_runtime_dir(const std::filesystem::path& data_dir);

// The data folder runtime_dir() falls back on; set at start-up, before the first call.
void set_runtime_data_dir(std::filesystem::path data_dir);

// Forgets the chosen directory, so the next runtime_dir() chooses again (tests).
void forget_runtime_dir();

// Uses this directory from now on instead (tests). It must exist.
void set_runtime_dir(std::filesystem::path dir);

// The block page and the state script inside it.
std::filesystem::path block_page_file();
std::filesystem::path state_script_file();

}  // namespace zuvra
