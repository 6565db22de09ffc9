#include "detect/browser_host.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/files.h"
#include "base/json.h"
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

}  // namespace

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
    if (fds[0].revents != 0) {  // from the browser
      switch (read_frame(in_fd, frame)) {
        case FrameRead::Ok:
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
    return j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  };
  const std::string file = std::string(kBrowserHostName) + ".json";
  struct Row {
    const char* browser;
    std::filesystem::path dir;
  };
  const std::array<Row, 5> chromium_family = {{
      {"Chromium", config_home / "chromium"},
      {"Google Chrome", config_home / "google-chrome"},
      {"Brave", config_home / "BraveSoftware" / "Brave-Browser"},
      {"Microsoft Edge", config_home / "microsoft-edge"},
      {"Vivaldi", config_home / "vivaldi"},
  }};
  std::vector<HostManifest> out;
  for (const Row& row : chromium_family) {
    out.push_back({row.browser, row.dir / "NativeMessagingHosts" / file, manifest(false)});
  }
  out.push_back({"Firefox", home / ".mozilla" / "native-messaging-hosts" / file, manifest(true)});
  return out;
}

std::vector<std::string> install_browser_hosts(const std::filesystem::path& program, const std::filesystem::path& home,
                                               const std::filesystem::path& config_home) {
  std::vector<std::string> lines;
  for (const HostManifest& m : browser_host_manifests(program, home, config_home)) {
    // Only for browsers this account has used (their own folder is there): nothing is made for the others.
    std::error_code ec;
    if (!std::filesystem::is_directory(m.file.parent_path().parent_path(), ec)) {
      lines.push_back(m.browser + ": skipped (not used on this account)");
      continue;
    }
    std::filesystem::create_directories(m.file.parent_path(), ec);
    const bool ok = !ec && write_file_atomic(m.file, m.text, 0644);
    lines.push_back(m.browser + ": " + (ok ? "written " : "not written ") + m.file.string() +
                    (ec ? " (" + ec.message() + ")" : ""));
  }
  return lines;
}

}  // namespace zuvra
