/*
 * Wraps dlopen and dlsym so that failures come back as null pointers.
 */
#include "base/library.h"

#include <dlfcn.h>

namespace zuvra {

void* load_library(const char* soname, std::string* error) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr && error != nullptr) {
    const char* why = ::dlerror();
    *error = why != nullptr ? why : "cannot be loaded";
  }
  return handle;
}

void* library_symbol(void* library, const char* name) {
  // dlsym would take a null handle as RTLD_DEFAULT and search the whole program.
  return library != nullptr ? ::dlsym(library, name) : nullptr;
}

}  // namespace zuvra
