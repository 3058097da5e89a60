/*
 * Tracks WebSocket framing one state at a time, across chunks cut at any point. Feed skips the
 * HTTP head, collects a frame header byte by byte, lets OnHeader judge it, then skips the payload
 * without storing it. The too-big and broken states are final: later bytes are ignored.
 */
#include "net/frame_watch.hpp"

#include <algorithm>

namespace net::detail {

namespace {

// The header's length from its first two bytes.
std::size_t HeaderSize(const std::uint8_t* h) {
  // A second byte of 0xFE means length code 126 plus a mask: 2 + 2 + 4 = 8 bytes. The largest
  // result, 14, is the size of `header_`.
  const std::uint8_t len7 = h[1] & 0x7f;
  std::size_t size = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
  if (h[1] & 0x80) size += 4;  // masked
  return size;
}

}  // namespace

void FrameWatch::Feed(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    switch (state_) {
      case State::kHead: {
        static constexpr char kEnd[] = "\r\n\r\n";
        const char c = static_cast<char>(bytes[i++]);
        // After a mismatch, a '\r' may itself begin the terminator, so it counts as one matched
        // byte.
        head_match_ = c == kEnd[head_match_] ? head_match_ + 1 : (c == '\r' ? 1 : 0);
        if (head_match_ == 4) state_ = State::kFrameHeader;
        break;
      }
      case State::kFrameHeader: {
        header_[have_++] = bytes[i++];
        if (have_ >= 2 && have_ == HeaderSize(header_)) OnHeader();
        break;
      }
      case State::kPayload: {
        const auto n = std::min<std::uint64_t>(payload_left_, bytes.size() - i);
        i += static_cast<std::size_t>(n);
        payload_left_ -= n;
        if (payload_left_ == 0) state_ = State::kFrameHeader;
        break;
      }
      case State::kTooBig:
      case State::kBroken:
        return;
    }
  }
}

void FrameWatch::OnHeader() {
  const std::uint8_t op = header_[0] & 0x0f;
  const bool fin = header_[0] & 0x80;
  const bool control = op >= 8;
  const std::uint8_t len7 = header_[1] & 0x7f;
  std::uint64_t len = len7;
  if (len7 == 126) {
    len = (std::uint64_t{header_[2]} << 8) | header_[3];
  } else if (len7 == 127) {
    len = 0;
    for (int k = 2; k < 10; ++k) len = (len << 8) | header_[k];
  }
  have_ = 0;
  // No extension is negotiated, servers never mask, and control frames are short and whole.
  const bool reserved_op = (op >= 3 && op <= 7) || op >= 11;
  if ((header_[0] & 0x70) || reserved_op || (header_[1] & 0x80) ||
      (control && (len > 125 || !fin)) || (len >> 63)) {
    state_ = State::kBroken;
    return;
  }
  // Control frames may arrive between the fragments of a message, so they leave its running total
  // alone. With a limit of 100, a first fragment of 60 passes and a continuation of 50 makes 110,
  // which is refused.
  if (!control) {
    // Saturating: continuation frames may add up past 2^64.
    message_ = op != 0 ? len : (len > UINT64_MAX - message_ ? UINT64_MAX : message_ + len);
    if (message_ > limit_) {
      state_ = State::kTooBig;
      return;
    }
  }
  payload_left_ = len;
  state_ = len > 0 ? State::kPayload : State::kFrameHeader;
}

}  // namespace net::detail
