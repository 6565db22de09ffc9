#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"

namespace zuvra {

namespace {

constexpr size_t kMaxMessage = 64 * 1024;
constexpr auto kConnectFor = std::chrono::seconds(5);  // the first instance may still be starting to listen
constexpr int kIoTimeoutSecs = 2;
// A connection's first line (a launch, or a channel's handshake) must have come whole this soon after it connected;
// at most this many are read at once.
constexpr auto kMessageTime = std::chrono::seconds(3);
constexpr size_t kMaxReading = 16;
// Out of descriptors with no connection of ours to wait for: the next try at accepting comes this much later.
constexpr auto kDescriptorRetry = std::chrono::seconds(1);

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A directory of ours that nobody else may enter (never a symbolic link).
bool private_dir_of_ours(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool socket_address(const std::filesystem::path& path, sockaddr_un& addr) {
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

void set_io_timeouts(int fd) {
  timeval tv{kIoTimeoutSecs, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

std::filesystem::path SingleInstance::default_dir(const std::filesystem::path& data_dir) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    if (private_dir_of_ours(runtime)) return runtime;
  }
  if (data_dir.empty() || !ensure_private_dir(data_dir)) return {};
  const std::filesystem::path dir = data_dir / "instance";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return private_dir_of_ours(dir) ? dir : std::filesystem::path{};
}

SingleInstance::SingleInstance(std::filesystem::path dir) : dir_(std::move(dir)) {}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (listen_fd_ >= 0) {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (listener_.joinable()) listener_.join();
    ::close(listen_fd_);
    ::unlink(socket_path().c_str());  // still under our lock: no other instance's socket
    listen_fd_ = -1;
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

SingleInstance::Role SingleInstance::claim(const std::vector<std::string>& args, const std::string& cwd,
                                           OnLaunch on_launch) {
  if (dir_.empty()) {
    error_ = "no private runtime directory";
    return Role::Unguarded;
  }
  lock_fd_ = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    error_ = errno_text("lock file");
    return Role::Unguarded;
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (err != EWOULDBLOCK) {
      errno = err;
      error_ = errno_text("lock");
      return Role::Unguarded;
    }
    if (!hand_over(args, cwd) && error_.empty()) error_ = "the running instance did not answer";
    return Role::Second;
  }
  on_launch_ = std::move(on_launch);
  // Whatever socket is there was left by an instance that has ended: ours replaces it.
  if (listen_socket()) listener_ = std::thread([this] { serve(); });
  return Role::First;
}

bool SingleInstance::listen_socket() {
  sockaddr_un addr{};
  if (!socket_address(socket_path(), addr)) {
    error_ = "socket path too long";
    return false;
  }
  ::unlink(socket_path().c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = errno_text("socket");
    return false;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::chmod(addr.sun_path, 0600) != 0 ||
      ::listen(fd, 8) != 0) {
    error_ = errno_text("listen");
    ::close(fd);
    return false;
  }
  listen_fd_ = fd;
  return true;
}

bool SingleInstance::hand_over(const std::vector<std::string>& args, const std::string& cwd) {
  sockaddr_un addr{};
  if (!socket_address(socket_path(), addr)) return false;
  const std::string message = dump_json(json{{"args", args}, {"cwd", cwd}}) + "\n";
  const auto give_up_at = std::chrono::steady_clock::now() + kConnectFor;
  while (true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      set_io_timeouts(fd);
      char ack = 0;
      const bool ok = write_all(fd, message) && ::recv(fd, &ack, 1, 0) == 1 && ack == 'k';
      ::close(fd);
      return ok;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= give_up_at) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int SingleInstance::open_channel(const std::filesystem::path& dir, std::string& error) {
  sockaddr_un addr{};
  if (dir.empty() || !socket_address(socket_in(dir), addr)) {
    error = "no runtime directory";
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno_text("socket");
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    error = "Zuvra is not running";
    ::close(fd);
    return -1;
  }
  ucred peer{};
  socklen_t len = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
    error = "the listening program is not this user's";
    ::close(fd);
    return -1;
  }
  set_io_timeouts(fd);
  char ack = 0;
  if (!write_all(fd, "{\"channel\":\"browser\"}\n") || ::recv(fd, &ack, 1, 0) != 1 || ack != 'k') {
    error = "the running instance refused the channel";
    ::close(fd);
    return -1;
  }
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
  return fd;
}

// Every connection is read side by side, each within its own deadline: one that sends slowly or not at all holds
// up neither a later launch nor a browser host, and goes when its time is up.
void SingleInstance::serve() {
  struct Reading {
    int fd;
    int32_t pid;
    std::string message;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Reading> reading;  // oldest first
  std::vector<pollfd> fds;
  // Out of descriptors: the listening socket is left alone until a connection of ours closes or this time comes.
  auto accept_again = std::chrono::steady_clock::time_point::max();
  bool paused = false;
  while (!stopping_) {
    fds.assign({pollfd{paused ? -1 : listen_fd_, POLLIN, 0}});
    auto soonest = paused ? accept_again : std::chrono::steady_clock::time_point::max();
    for (const auto& r : reading) {
      fds.push_back(pollfd{r.fd, POLLIN, 0});
      soonest = std::min(soonest, r.deadline);
    }
    int timeout = -1;
    if (soonest != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (stopping_) break;

    const auto now = std::chrono::steady_clock::now();
    std::vector<Reading> still;
    for (size_t i = 0; i < reading.size(); ++i) {
      Reading& r = reading[i];
      if (fds[i + 1].revents != 0) {
        char buf[4096];
        const ssize_t n = ::recv(r.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) r.message.append(buf, static_cast<size_t>(n));
        const bool whole = r.message.size() >= kMaxMessage || r.message.find('\n') != std::string::npos;
        if (whole || n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          handle_message(r.fd, r.pid, r.message);  // a message cut short fails to parse and is dropped
          continue;
        }
      }
      if (r.deadline <= now) {
        ::close(r.fd);
        continue;
      }
      still.push_back(std::move(r));
    }
    const bool one_closed = still.size() < reading.size();
    reading = std::move(still);

    if (paused) {
      if (one_closed || now >= accept_again) paused = false;  // a descriptor may be free again: watch once more
      continue;
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) break;  // shut down
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        paused = true;
        accept_again = now + kDescriptorRetry;
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      break;  // shut down
    }
    set_io_timeouts(fd);
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    if (reading.size() >= kMaxReading) {  // the one that has waited longest gives way
      ::close(reading.front().fd);
      reading.erase(reading.begin());
    }
    reading.push_back(Reading{fd, peer.pid, {}, now + kMessageTime});
  }
  for (const auto& r : reading) ::close(r.fd);
}

// A whole message from a peer of our user: a launch to hand on, or a browser host's channel.
void SingleInstance::handle_message(int fd, int32_t peer_pid, const std::string& message) {
  const auto parsed = parse_json(message.substr(0, message.find('\n')));
  if (parsed && parsed->is_object() && parsed->contains("channel")) {
    // A lasting channel: only the browser extension's host asks for one, and only after the handshake's
    // line, so nothing beyond it has been read. The handler answers the handshake.
    const auto* kind = parsed->at("channel").get_ptr<const std::string*>();
    if (kind == nullptr || *kind != "browser" || !on_channel_) {
      ::close(fd);
      return;
    }
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    try {
      on_channel_(fd, peer_pid);
    } catch (const std::exception& e) {
      log_ts("Browser channel not opened: {}", e.what());
    }
    return;
  }
  std::vector<std::string> args;
  std::string cwd;
  bool valid = parsed && parsed->is_object();
  if (valid) {
    try {
      args = parsed->value("args", std::vector<std::string>{});
      cwd = parsed->value("cwd", std::string{});
    } catch (const std::exception&) {
      valid = false;
    }
  }
  if (valid) write_all(fd, "k");
  ::close(fd);
  if (!valid || !on_launch_) return;
  try {
    on_launch_(args, cwd);
  } catch (const std::exception& e) {
    log_ts("Second launch not handled: {}", e.what());
  }
}

}  // namespace zuvra
