#pragma once

// Internal to src/net: follows the frames a WebSocket client receives, a step ahead of the
// WebSocket layer, so that a message announced longer than the read limit is refused at its frame
// header instead of when (or if) its payload arrives.

#include <cstddef>
#include <cstdint>
#include <span>

namespace net::detail {

class FrameWatch {
 public:
  // Feeds the next bytes received, the server's HTTP answer to the upgrade included.
  void Feed(std::span<const std::uint8_t> bytes);

  // The longest message allowed; a longer one turns `too_big` on.
  void set_limit(std::uint64_t limit) { limit_ = limit; }
  // A data frame header announced a message longer than the limit.
  bool too_big() const { return state_ == State::kTooBig; }
  // The bytes broke the framing (reserved bits or opcode, a masked or malformed frame); the
  // WebSocket layer fails the connection itself, so the watch just stops following.
  bool broken() const { return state_ == State::kBroken; }

 private:
  enum class State { kHead, kFrameHeader, kPayload, kTooBig, kBroken };
  void OnHeader();

  State state_ = State::kHead;
  std::uint64_t limit_ = UINT64_MAX;
  int head_match_ = 0;            // how much of "\r\n\r\n" has been seen
  std::uint8_t header_[14] = {};  // the frame header being collected
  std::size_t have_ = 0;
  std::uint64_t payload_left_ = 0;  // of the current frame
  std::uint64_t message_ = 0;       // payload of the current data message so far
};

}  // namespace net::detail
