#include "base/process.h"
#include "platform/opener.h"

namespace zuvra {

namespace {

class XdgOpener final : public Opener {
 public:
  void open_external(const std::string& url) override {
    // An argument list, never a shell.
    spawn_detached({"xdg-open", url});
  }
};

}  // namespace

std::shared_ptr<Opener> system_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace zuvra
