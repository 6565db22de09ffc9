/*
 * Relays messages between a browser's extension and the running program, and installs the
 * manifests through which browsers find this host. run_browser_host is the host's side: it checks
 * the caller, opens a channel to the program and copies frames both ways until one side ends.
 * accept_browser_channel is the program's side: it examines the process at the other end through
 * /proc, answers with one byte and hands the channel on. Both sides use browser_host_caller's
 * reading of the arguments and is_our_extension. install_browser_hosts writes a manifest for each
 * browser it finds.
 */
#include "detect/browser_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "detect/browser_link.h"
#include "detect/browser_names.h"
#include "detect/native_frames.h"
#include "platform/single_instance.h"

namespace zuvra {

namespace {

// The kinds of message the extension sends.
constexpr std::array<std::string_view, 4> kExtensionKinds = {"hello", "tab", "reply", "error"};

void tell_browser(int out_fd, std::string_view error) {
  write_frame(out_fd, dump_json(json{{"type", "error"}, {"error", error}}));
}

// Why a message from the browser is not relayed, or nothing when it is fine.
std::optional<std::string> refusal(std::string_view frame) {
  // Just the shape and the `type` are checked, and other fields pass on unread: {"type":"tab"} is
  // relayed, {"type":1} is refused as having no type.
  const auto message = parse_json(frame);
  if (!message || !message->is_object()) return "malformed message: not a JSON object";
  const auto type = message->find("type");
  if (type == message->end() || !type->is_string()) return "malformed message: no type";
  const std::string& kind = type->get_ref<const std::string&>();
  for (std::string_view k : kExtensionKinds) {
    if (k == kind) return std::nullopt;
  }
  return "unknown message type";
}

std::string proc_file(int32_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

std::optional<int32_t> parent_pid(int32_t pid) {
  const auto stat = read_file(proc_file(pid, "stat"));
  if (!stat) return std::nullopt;
  // The program's name stands in parentheses and may itself hold spaces or ")", so the fields are
  // read after the last one: "42 (a) b) S 17" gives parent 17. A parent of 1 or less counts as
  // none, as for an orphan adopted by init.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid <= 1) return std::nullopt;
  return ppid;
}

// Compares device and inode, not paths, so links and different spellings of one file count as
// equal; a file that cannot be examined equals nothing.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The folders the system installs programs in; a browser's program found anywhere else is not trusted.
constexpr std::string_view kSystemProgramFolders[] = {"/usr/", "/opt/", "/snap/", "/app/", "/nix/store/"};

}  // namespace

// Gives the first reason to refuse, or nothing when the peer is this same program, started with
// our extension's arguments by a browser from a system folder. What it reads under /proc belongs
// to the peer just as long as the peer lives, which is why accept_browser_channel follows it with
// an answer the host waits for.
std::optional<std::string> browser_host_refusal(int32_t peer_pid) {
  if (peer_pid <= 1) return "no peer process";
  // Gone before it was looked at: its process id may already name another process.
  if (::kill(peer_pid, 0) != 0 && errno == ESRCH) return "the peer has exited";
  if (!same_file(proc_file(peer_pid, "exe"), "/proc/self/exe")) return "the peer is not this program";
  const auto cmdline = read_file(proc_file(peer_pid, "cmdline"));
  std::vector<std::string> args;
  if (cmdline) {
    for (size_t at = 0; at < cmdline->size();) {
      // Arguments end in NUL: "zuvra", NUL, "x", NUL gives two of them. Without a last NUL, find
      // returns npos and min brings it back to the size.
      const size_t end = std::min(cmdline->find('\0', at), cmdline->size());
      args.push_back(cmdline->substr(at, end - at));
      at = end + 1;
    }
  }
  // Argument zero is the program's name and is skipped. The span points into `args`, which must
  // stay unchanged while it is used.
  const std::span<const std::string> after_name = args.empty() ? std::span<const std::string>()
                                                                : std::span<const std::string>(args).subspan(1);
  const std::optional<std::string> caller = browser_host_caller(after_name);
  if (!caller || !is_our_extension(*caller)) return "the peer is not the host started for our extension";
  const std::optional<int32_t> parent = parent_pid(peer_pid);
  if (!parent) return "the peer has no parent";
  std::error_code ec;
  std::string text = std::filesystem::read_symlink(proc_file(*parent, "exe"), ec).string();
  // A browser updated while it runs still runs its old, deleted file.
  if (constexpr std::string_view kDeleted = " (deleted)"; text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  if (ec || !browser_of_program(std::filesystem::path(text).filename().string())) return "the peer's parent is not a browser";
  struct stat st {};
  const bool system_folder = std::any_of(std::begin(kSystemProgramFolders), std::end(kSystemProgramFolders),
                                         [&](std::string_view f) { return text.starts_with(f); });
  // A browser's name and folder are not enough: the file must belong to root and be writable by
  // neither group nor others. stat goes through the /proc link, which still reaches a running file
  // after it was deleted.
  if (!system_folder || ::stat(proc_file(*parent, "exe").c_str(), &st) != 0 || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "the peer's parent is not an installed browser";
  }
  return std::nullopt;
}

// Owns `fd` from the start: it is closed on a refusal or a failed answer, and otherwise passes to
// accept_browser_link.
void accept_browser_channel(int fd, int32_t peer_pid) {
  if (const std::optional<std::string> why = browser_host_refusal(peer_pid)) {
    ::close(fd);
    log_ts("Browser channel refused: {}", *why);
    return;
  }
  // The handshake's answer: the host waits for it, so it was still running while it was looked at.
  if (!write_all(fd, "k")) {
    ::close(fd);
    return;
  }
  accept_browser_link(fd, peer_pid);
}

// Chromium browsers pass the extension's origin, which "--parent-window=" arguments may follow;
// Firefox passes the manifest's absolute path and then the extension's id. An argument list of
// another shape gives nothing.
std::optional<std::string> browser_host_caller(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  if (args[0].starts_with("chrome-extension://")) {
    for (size_t i = 1; i < args.size(); ++i) {
      if (!args[i].starts_with("--parent-window=")) return std::nullopt;
    }
    return args[0];
  }
  if (args.size() == 2 && args[0].ends_with(".json") && args[0].starts_with("/") && !args[1].starts_with("-")) {
    return args[1];
  }
  return std::nullopt;
}

bool is_our_extension(std::string_view caller) {
  return caller == std::string("chrome-extension://").append(kChromiumExtensionId).append("/") ||
         caller == kFirefoxExtensionId;
}

int run_browser_host(std::string_view caller, const std::filesystem::path& instance_dir, int in_fd, int out_fd) {
  if (!is_our_extension(caller)) {
    tell_browser(out_fd, "this host serves only Zuvra's own extension");
    return 1;
  }
  std::string error;
  const int program = SingleInstance::open_channel(instance_dir, error);
  if (program < 0) {
    tell_browser(out_fd, error);
    return 1;
  }
  std::string frame;
  std::array<pollfd, 2> fds{{{in_fd, POLLIN, 0}, {program, POLLIN, 0}}};
  bool going = true;
  while (going) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, not just POLLIN, so a hang-up also reaches read_frame and can end the
    // loop.
    if (fds[0].revents != 0) {  // from the browser
      switch (read_frame(in_fd, frame)) {
        case FrameRead::Ok:
          // A refused message is answered to the browser and dropped, and the relay goes on; a
          // failed write to the program ends it.
          if (auto why = refusal(frame)) {
            tell_browser(out_fd, *why);
          } else if (!write_frame(program, frame)) {
            going = false;
          }
          break;
        case FrameRead::TooBig:
          tell_browser(out_fd, "message too large");
          break;
        case FrameRead::Closed:
        case FrameRead::Broken:
          going = false;
          break;
      }
    }
    if (going && fds[1].revents != 0) {  // from the program: it writes whole frames of its own
      // A frame from the program that is too large ends the relay, while one from the browser is
      // just reported back.
      if (read_frame(program, frame, kMaxFrameBytes, false) != FrameRead::Ok || !write_frame(out_fd, frame)) going = false;
    }
  }
  ::close(program);
  return 0;
}

std::vector<HostManifest> browser_host_manifests(const std::filesystem::path& program, const std::filesystem::path& home,
                                                 const std::filesystem::path& config_home) {
  const std::string chromium_origin = std::string("chrome-extension://").append(kChromiumExtensionId).append("/");
  auto manifest = [&](bool firefox) {
    ordered_json j{{"name", kBrowserHostName},
                   {"description", "Zuvra: the active browser tab, for the session tracker"},
                   {"path", program.string()},
                   {"type", "stdio"}};
    if (firefox) {
      j["allowed_extensions"] = ordered_json::array({kFirefoxExtensionId});
    } else {
      j["allowed_origins"] = ordered_json::array({chromium_origin});
    }
    // Bytes of the program's path that are not UTF-8 are replaced, where dump would otherwise
    // throw.
    return j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  };
  const std::string file = std::string(kBrowserHostName) + ".json";
  struct Row {
    const char* browser;
    std::filesystem::path dir;
    std::vector<std::string> programs;
  };
  const std::array<Row, 5> chromium_family = {{
      {"Chromium", config_home / "chromium", {"chromium", "chromium-browser"}},
      {"Google Chrome", config_home / "google-chrome", {"google-chrome", "google-chrome-stable"}},
      {"Brave", config_home / "BraveSoftware" / "Brave-Browser", {"brave-browser", "brave-browser-stable", "brave"}},
      {"Microsoft Edge", config_home / "microsoft-edge", {"microsoft-edge", "microsoft-edge-stable"}},
      {"Vivaldi", config_home / "vivaldi", {"vivaldi", "vivaldi-stable"}},
  }};
  std::vector<HostManifest> out;
  for (const Row& row : chromium_family) {
    out.push_back({row.browser, row.dir / "NativeMessagingHosts" / file, manifest(false), row.programs});
  }
  out.push_back({"Firefox", home / ".mozilla" / "native-messaging-hosts" / file, manifest(true),
                 {"firefox", "firefox-esr", "firefox-developer-edition"}});
  return out;
}

bool browser_program_installed(const std::string& name) {
  // A name with a slash could lead out of the folders tested below.
  if (name.empty() || name.find('/') != std::string::npos) return false;
  if (program_exists(name)) return true;
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin", "/snap/bin", "/var/lib/flatpak/exports/bin"}) {
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::vector<std::string> install_browser_hosts(const std::filesystem::path& program, const std::filesystem::path& home,
                                               const std::filesystem::path& config_home,
                                               const std::function<bool(const std::string&)>& installed) {
  std::vector<std::string> lines;
  for (const HostManifest& m : browser_host_manifests(program, home, config_home)) {
    // A browser installed but never started yet gets its manifest too: it reads it at its first start.
    std::error_code ec;
    const bool used = std::filesystem::is_directory(m.file.parent_path().parent_path(), ec);
    if (!used && std::none_of(m.programs.begin(), m.programs.end(), installed)) {
      lines.push_back(m.browser + ": not installed");
      continue;
    }
    // Sets `ec` afresh, so an error from the folder test above does not count against the write. A
    // failure here ends up in this browser's line, and the loop goes on to the next.
    std::filesystem::create_directories(m.file.parent_path(), ec);
    const bool ok = !ec && write_file_atomic(m.file, m.text, 0644);
    lines.push_back(m.browser + ": " + (ok ? "written " : "not written ") + m.file.string() +
                    (ec ? " (" + ec.message() + ")" : ""));
  }
  return lines;
}

}  // namespace zuvra
