// Shared libraries loaded on first need (dlopen) rather than at start, so that an idle program does not map what
// only some of its work uses. Only libraries of the system, by their versioned file name, from the system's own
// search path.
#pragma once

#include <string>

namespace zuvra {

// The library's handle, or nullptr (with the loader's reason in `error` when given) when it cannot be loaded.
// Loaded libraries stay loaded.
void* load_library(const char* soname, std::string* error = nullptr);

// The address of `name` in the library or its dependencies; nullptr when it has none.
void* library_symbol(void* library, const char* name);

// Fills `target` with the function `name` of the library; false when it is missing.
template <class F>
bool bind_symbol(void* library, const char* name, F& target) {
  target = reinterpret_cast<F>(library_symbol(library, name));
  return target != nullptr;
}

}  // namespace zuvra
