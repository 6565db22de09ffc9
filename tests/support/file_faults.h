// Real write failures under a file: a filesystem of a few megabytes for one test (a tmpfs mounted in a temp folder,
// which takes root) that the test can fill to the last byte, so that writes fail with "No space left on device" as
// on a full disk; and the immutable flag, with which the kernel refuses every write to a file, also through the
// descriptors already open.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace zuvra::testing {

// Sets or clears the immutable flag. False when this system does not let us (then the test is skipped).
inline bool set_immutable(const std::filesystem::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class SmallFilesystem {
 public:
  // Mounts it at `where` (created when missing). When that is not allowed here, mounted() is false and why() says
  // why (the test skips).
  explicit SmallFilesystem(const std::filesystem::path& where, const std::string& size = "4m") : where_(where) {
    std::error_code ec;
    std::filesystem::create_directories(where_, ec);
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
    }
  }
  ~SmallFilesystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return where_; }

  // Takes every free byte with a file of its own.
  void fill() {
    const auto file = where_ / "filler";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::vector<char> block(64 * 1024, 'f');
    for (size_t size : {block.size(), size_t{4096}, size_t{1}}) {
      while (::write(fd, block.data(), size) > 0) {
      }
    }
    ::fsync(fd);
    ::close(fd);
  }
  // Gives the room back.
  void free_up() {
    std::error_code ec;
    std::filesystem::remove(where_ / "filler", ec);
  }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace zuvra::testing
