#pragma once

#include <chrono>

#include "base/duration.hpp"

namespace net {

// How a client connection notices that the path to its peer has died silently (a Wi-Fi switch, a
// laptop that slept, a NAT that forgot the mapping) without pings of its own. With the defaults a
// dead path is noticed within about 20 s whether data is flowing or not.
struct TransportOptions {
  // TCP keepalive while nothing flows: the first probe after this much silence...
  base::Duration keepalive_idle = std::chrono::seconds(10);
  // ... then one every `keepalive_interval`, giving up after `keepalive_count` unanswered ones.
  base::Duration keepalive_interval = std::chrono::seconds(5);
  int keepalive_count = 3;
  // The connection fails when sent data stays unacknowledged this long (and, where the system
  // allows, when keepalive probes go unanswered this long).
  base::Duration user_timeout = std::chrono::seconds(20);
  // The kernel's send buffer: a few seconds of audio (16 kB/s), so a write that cannot go out is
  // noticed by its time limit instead of vanishing into a deep queue.
  int send_buffer = 64 * 1024;
};

}  // namespace net
