/*
 * Moves length-prefixed messages over file descriptors. Reading gathers the four header bytes,
 * compares the announced length with the limit, and only then sizes the string and reads the body
 * into it. Both writers get header and message as one buffer from frame_bytes; the blocking one
 * loops until the buffer is empty, the other makes a single attempt and reports whether everything
 * went out.
 */
#include "detect/native_frames.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zuvra {

namespace {

// Reads exactly `size` bytes (into `into` when not null); false at end of stream or on an error.
bool read_exact(int fd, char* into, size_t size) {
  char scratch[4096];
  while (size > 0) {
    // With no destination the bytes pass through the scratch buffer in pieces of at most 4096, so
    // skipping a 10000-byte body takes at least three reads and no allocation.
    char* target = into != nullptr ? into : scratch;
    const size_t want = into != nullptr ? size : std::min(size, sizeof(scratch));
    const ssize_t n = ::read(fd, target, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size -= static_cast<size_t>(n);
    if (into != nullptr) into += n;
  }
  return true;
}

}  // namespace

FrameRead read_frame(int fd, std::string& out, size_t limit, bool skip_big) {
  out.clear();
  uint32_t length = 0;
  char header[4];
  size_t got = 0;
  while (got < sizeof(header)) {
    const ssize_t n = ::read(fd, header + got, sizeof(header) - got);
    if (n < 0 && errno == EINTR) continue;
    // A zero before the first header byte is an ordinary close; after one to three bytes it falls
    // to the next line and counts as Broken.
    if (n == 0 && got == 0) return FrameRead::Closed;
    if (n <= 0) return FrameRead::Broken;
    got += static_cast<size_t>(n);
  }
  std::memcpy(&length, header, sizeof(length));
  // Checked before the resize, so the number a peer announces cannot make this process allocate
  // more than the limit.
  if (length > limit) {
    if (!skip_big) return FrameRead::TooBig;
    return read_exact(fd, nullptr, length) ? FrameRead::TooBig : FrameRead::Broken;
  }
  out.resize(length);
  if (!read_exact(fd, out.data(), length)) {
    out.clear();
    return FrameRead::Broken;
  }
  return FrameRead::Ok;
}

std::string frame_bytes(std::string_view message) {
  const auto length = static_cast<uint32_t>(message.size());
  std::string bytes(sizeof(length), '\0');
  std::memcpy(bytes.data(), &length, sizeof(length));
  bytes.append(message);
  return bytes;
}

bool write_frame(int fd, std::string_view message) {
  if (message.size() > kMaxFrameBytes) return false;
  const std::string bytes = frame_bytes(message);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool write_frame_now(int fd, std::string_view message) {
  if (message.size() > kMaxFrameBytes) return false;
  const std::string bytes = frame_bytes(message);
  ssize_t n;
  do {
    n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace zuvra
