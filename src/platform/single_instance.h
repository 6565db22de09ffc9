// One running instance per user: the first launch holds a lock file and listens on a Unix socket (0600) beside it;
// a later launch finds the lock taken, hands its arguments and working folder to the first over the socket, and
// ends. The kernel drops the lock with its holder, so what a crash leaves behind never blocks the next start.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zuvra {

class SingleInstance {
 public:
  using OnLaunch = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;
  // A peer of the same user that asked for a lasting channel (the browser extension's host): the handler takes
  // over the connected descriptor (and must close it) and answers the handshake ("k") itself once it accepts the
  // channel: until then the peer waits, so a look at it (its process, its parent) finds it still running.
  // `peer_pid` is the peer's process id as the kernel reports it.
  using OnChannel = std::function<void(int fd, int32_t peer_pid)>;

  enum class Role {
    First,      // this process is the one instance; later launches reach the handler
    Second,     // another instance runs; this launch was handed to it (error() says when that failed)
    Unguarded,  // no guard could be set up (error() says why); the program runs without one
  };

  // $XDG_RUNTIME_DIR when it is a directory of ours that nobody else may enter; else the private 0700 folder
  // "instance" inside the (0700) data folder, which no other user can have made first. Empty when neither can be
  // had.
  static std::filesystem::path default_dir(const std::filesystem::path& data_dir);

  explicit SingleInstance(std::filesystem::path dir);
  ~SingleInstance();  // release()
  // Stops listening and releases the lock (once).
  void release();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock, or hands this launch over. As the first instance the handler runs on the guard's own thread,
  // once for each later launch whose peer is the same user.
  Role claim(const std::vector<std::string>& args, const std::string& cwd, OnLaunch on_launch);

  // Where later channels go; set before claim(). Without a handler a channel request is refused.
  void set_channel_handler(OnChannel on_channel) { on_channel_ = std::move(on_channel); }

  // Opens a channel to the running instance whose socket is in `dir`: the listener must be the same user. Returns
  // the connected descriptor (blocking, without time limits), or -1 with `error` set.
  static int open_channel(const std::filesystem::path& dir, std::string& error);

  const std::string& error() const { return error_; }
  std::filesystem::path lock_path() const { return dir_ / "app.zuvra.desktop.lock"; }
  std::filesystem::path socket_path() const { return socket_in(dir_); }
  static std::filesystem::path socket_in(const std::filesystem::path& dir) { return dir / "app.zuvra.desktop.sock"; }

 private:
  bool listen_socket();
  bool hand_over(const std::vector<std::string>& args, const std::string& cwd);
  void serve();
  void handle_message(int fd, int32_t peer_pid, const std::string& message);

  std::filesystem::path dir_;
  std::string error_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  OnLaunch on_launch_;
  OnChannel on_channel_;
  std::thread listener_;
};

}  // namespace zuvra
