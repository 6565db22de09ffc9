// This build's identity, generated when the build's sources change and compiled into both the program and its
// desktop module (zuvra-desktop.so): a module that carries another one is of another build.
#pragma once

namespace zuvra {

extern const char kBuildId[];

}  // namespace zuvra
