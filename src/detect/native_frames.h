// The browsers' native-messaging framing, used on both legs of the extension's channel (browser <-> host over the
// host's standard input and output, host <-> running program over the single-instance socket): a 4-byte length in
// native byte order, then that many bytes of UTF-8 JSON.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zuvra {

// No frame on either leg may be larger: a tab list of a thousand tabs is a few hundred kilobytes.
inline constexpr size_t kMaxFrameBytes = 1024 * 1024;

enum class FrameRead : uint8_t {
  Ok,       // `out` holds the message
  Closed,   // the peer closed the stream between frames
  TooBig,   // the announced length is over the limit; its bytes were skipped when `skip_big` (the stream goes on)
  Broken,   // the stream ended inside a frame, or could not be read
};

// Reads one frame from a blocking descriptor. A frame over `limit` is read past and dropped when `skip_big`,
// else the stream is left where it is (the caller ends it).
FrameRead read_frame(int fd, std::string& out, size_t limit = kMaxFrameBytes, bool skip_big = true);

// The frame's bytes: length and message.
std::string frame_bytes(std::string_view message);

// Writes one whole frame to a blocking descriptor; false on any failure (the stream is then unusable).
bool write_frame(int fd, std::string_view message);

// Writes one whole frame without ever waiting: false when the peer's buffer cannot take all of it now, or on any
// failure. A frame that went out only in part leaves the stream unusable, so the caller ends it then.
bool write_frame_now(int fd, std::string_view message);

}  // namespace zuvra
