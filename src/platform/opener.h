// Opening an address with the user's default handler (the system browser for web addresses).
#pragma once

#include <memory>
#include <string>

namespace zuvra {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the handler with the address and does not wait for it; a failure to start is ignored.
  virtual void open_external(const std::string& url) = 0;
};

// The desktop's handler (`xdg-open` on Linux).
std::shared_ptr<Opener> system_opener();

}  // namespace zuvra
