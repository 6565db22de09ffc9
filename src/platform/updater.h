// The self-updater: asks the release feed for a newer version, downloads and installs it. A real one verifies the
// download's signature against the built-in public key before installing; without one there is never an update.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zuvra {

struct UpdateInfo {
  std::string version;
  std::string notes;
};

struct UpdateProgress {
  enum class Kind { Started, Progress, Finished } kind = Kind::Started;
  std::optional<uint64_t> length;  // Started: the total content length; Progress: the chunk's length
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Nothing when no newer version is offered. Throws std::runtime_error when the feed cannot be read.
  virtual std::optional<UpdateInfo> check() = 0;
  // Downloads, verifies and installs the update found by the last check. Throws std::runtime_error on failure.
  virtual void download_and_install(const std::function<void(const UpdateProgress&)>& progress) = 0;
};

}  // namespace zuvra
