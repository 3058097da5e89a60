#pragma once

#include <chrono>

#include "base/duration.hpp"

namespace net {

// How a client connection notices that the path to its peer has died silently (a Wi-Fi switch, a
// laptop that slept, a NAT that forgot the mapping) without pings of its own, and how much it lets
// the kernel queue. With the defaults a dead path is noticed within about 20 s whether data is
// flowing or not.
struct TransportOptions {
  // TCP keepalive while nothing flows: the first probe after this much silence...
  base::Duration keepalive_idle = std::chrono::seconds(10);
  // ... then one every `keepalive_interval`, giving up after `keepalive_count` unanswered ones.
  base::Duration keepalive_interval = std::chrono::seconds(5);
  int keepalive_count = 3;
  // The connection fails when sent data stays unacknowledged this long (and, where the system
  // allows, when keepalive probes go unanswered this long). Set only for a peer that is not on a
  // loopback address: such a peer cannot vanish on a network path, and on loopback Linux never
  // restarts its clock for a zero window (64 KiB segments never fit), cutting a slow reader off.
  base::Duration user_timeout = std::chrono::seconds(20);
  // Sets the bound on loopback too: for tests that fake a dead path with a loopback proxy.
  bool user_timeout_on_loopback = false;
  // The mark of bytes written but not yet sent below which the socket counts as writable, so that
  // a message written now never waits behind a deep queue. Linux reports writable below half the
  // mark, macOS below the mark; with one 3200-byte audio chunk written on top, the unsent bytes
  // stay under about 8 KiB (a quarter second of audio) on both. 0 leaves them unbounded. Windows
  // has no such mark: there the send buffer is left to the system, which keeps it at what the
  // path holds in flight (see transport.cpp).
  int notsent_lowat = 4 * 1024;
  // The kernel's send buffer; 0 leaves it to the kernel. Tests set a small one to fill it fast.
  int send_buffer = 0;
};

}  // namespace net
