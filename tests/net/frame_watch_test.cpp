/*
 * Feeds net::detail::FrameWatch handmade server byte streams, an HTTP 101 head followed by
 * WebSocket frames, and compares its two verdicts, too_big and broken, with a table. Each stream
 * goes to a fresh watcher twice, in one piece and byte by byte, so a verdict that depends on where
 * reads split shows up.
 */
#include "net/frame_watch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kHead = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";

// A server frame header (unmasked) with `first` (FIN, RSV and opcode) and payload length `len`.
std::string Header(std::uint8_t first, std::uint64_t len) {
  std::string h(1, static_cast<char>(first));
  // The length takes the shortest of three forms: up to 125 in the byte itself, 126 followed by
  // two big-endian bytes, or 127 followed by eight. 32769 becomes 126, 0x80, 0x01. The top bit of
  // the length byte is the mask flag and stays clear.
  if (len < 126) {
    h += static_cast<char>(len);
  } else if (len < 65536) {
    h += static_cast<char>(126);
    h += static_cast<char>(len >> 8);
    h += static_cast<char>(len & 0xff);
  } else {
    h += static_cast<char>(127);
    for (int s = 56; s >= 0; s -= 8) h += static_cast<char>((len >> s) & 0xff);
  }
  return h;
}

TEST(FrameWatch, FollowsFramesAndRefusesOversizedHeaders) {
  struct Row {
    std::string name;
    std::string bytes;  // after the HTTP head
    bool too_big;
    bool broken;
  };
  const std::string ok100 = Header(0x81, 100) + std::string(100, 'x');
  // Many streams stop right after a header, so the verdict must come from the announced length
  // alone. In the fragment row 20000 + 20000 passes 32768 at the second header; the ping between
  // the fragments adds nothing.
  const Row rows[] = {
      {"a message at the limit", Header(0x82, 32768) + std::string(32768, 'x'), false, false},
      {"a header over the limit, no payload", Header(0x82, 32769), true, false},
      {"a 2^63-ish length", Header(0x82, (1ull << 62)), true, false},
      {"after small messages and a ping",
       ok100 + Header(0x89, 3) + "abc" + ok100 + Header(0x81, 40000), true, false},
      {"fragments adding up past the limit",
       Header(0x01, 20000) + std::string(20000, 'x') + Header(0x89, 0) + Header(0x80, 20000), true,
       false},
      {"fragments within the limit",
       Header(0x01, 16000) + std::string(16000, 'x') + Header(0x80, 16000) +
           std::string(16000, 'x') + Header(0x82, 32768),
       false, false},
      {"reserved bits", Header(0xC1, 0), false, true},
      {"reserved opcode", Header(0x83, 0), false, true},
      {"masked server frame", std::string("\x81\x80\x01\x02\x03\x04", 6), false, true},
      {"long control frame", Header(0x89, 126), false, true},
      {"fragmented control frame", Header(0x09, 0), false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Whole, and one byte at a time.
    for (const bool bytewise : {false, true}) {
      net::detail::FrameWatch w;
      w.set_limit(32768);
      const std::string all = kHead + r.bytes;
      const auto* p = reinterpret_cast<const std::uint8_t*>(all.data());
      if (bytewise) {
        for (std::size_t i = 0; i < all.size(); ++i) w.Feed({p + i, 1});
      } else {
        w.Feed({p, all.size()});
      }
      EXPECT_EQ(w.too_big(), r.too_big) << bytewise;
      EXPECT_EQ(w.broken(), r.broken) << bytewise;
    }
  }
}

}  // namespace
