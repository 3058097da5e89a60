#include "net/transport.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <mstcpip.h>

// Older mingw-w64 headers lack these; the values are Windows' own (Windows 10 1709 and later take
// all four as socket options).
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 3
#endif
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#elif defined(__APPLE__)
#include <netinet/tcp_fsm.h>
#endif
#endif

#include <algorithm>
#include <chrono>

#include "net/tune.hpp"

namespace net::detail {

namespace {

int Seconds(base::Duration d) {
  // The system counts whole seconds, at least one.
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<int>(std::clamp<decltype(s)>(s, 1, 86400));
}

// Best effort: a system without the option keeps its own behaviour. Returns whether it took it.
bool Set(NativeSocket fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// Unknown counts as not loopback: the bound then stays.
bool PeerOnLoopback(NativeSocket fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace

void TuneTransport(NativeSocket fd, const TransportOptions& opts) {
  Set(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  if (opts.send_buffer > 0) Set(fd, SOL_SOCKET, SO_SNDBUF, opts.send_buffer);
#if defined(TCP_NOTSENT_LOWAT)
  if (opts.notsent_lowat > 0) Set(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, opts.notsent_lowat);
#endif
  const bool bound = opts.user_timeout_on_loopback || !PeerOnLoopback(fd);
  const int idle = Seconds(opts.keepalive_idle);
  const int interval = Seconds(opts.keepalive_interval);
  const int count = std::max(opts.keepalive_count, 1);
#if defined(__linux__)
  Set(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle);
  Set(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval);
  Set(fd, IPPROTO_TCP, TCP_KEEPCNT, count);
  // Bounds unacknowledged data, zero-window probing and, once probing has begun, keepalive.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(opts.user_timeout).count();
  if (bound) {
    Set(fd, IPPROTO_TCP, TCP_USER_TIMEOUT,
        static_cast<int>(std::clamp<decltype(ms)>(ms, 1, 86400000)));
  }
#elif defined(__APPLE__)
  // macOS names the idle time TCP_KEEPALIVE.
  Set(fd, IPPROTO_TCP, TCP_KEEPALIVE, idle);
  Set(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval);
  Set(fd, IPPROTO_TCP, TCP_KEEPCNT, count);
  // Drops the connection after retransmitting unacknowledged data this long. (TCP_CONNECTIONTIMEOUT
  // bounds only the opening handshake, which the dialers already bound themselves.)
  if (bound) {
    Set(fd, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, Seconds(opts.user_timeout));
    // A peer that stops reading closes its window, and the zero-window probes that follow are not
    // retransmissions: only this bounds them.
    Set(fd, IPPROTO_TCP, PERSIST_TIMEOUT, Seconds(opts.user_timeout));
  }
#elif defined(_WIN32)
  if (!Set(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle)) {
    // Before Windows 10 1709: idle time and interval only (the count is fixed at 10).
    tcp_keepalive ka{1, static_cast<ULONG>(idle) * 1000, static_cast<ULONG>(interval) * 1000};
    DWORD returned = 0;
    (void)::WSAIoctl(fd, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr,
                     nullptr);
  }
  Set(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval);
  Set(fd, IPPROTO_TCP, TCP_KEEPCNT, count);
  // Drops the connection after retransmitting unacknowledged data this long.
  if (bound) Set(fd, IPPROTO_TCP, TCP_MAXRT, Seconds(opts.user_timeout));
  // Windows has no mark of unsent bytes. Its nearest tool is the ideal send backlog: unless the
  // send buffer is set, Windows sizes it to what the path can hold in flight (about its
  // bandwidth-delay product) and keeps adjusting it, so that what waits unsent stays small, and the
  // writer's writable waits see that bound. A fixed small buffer would also bound what is in
  // flight, cutting the rate on a long path, and would end that adjustment.
#else
  (void)idle;
  (void)interval;
  (void)count;
  (void)bound;
#endif
}

std::optional<TcpReading> ReadTcp(NativeSocket fd) {
  // The count first, then the state: still established after the count, it was then too.
#if defined(__linux__)
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  const bool open = info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT;
  const base::Duration srtt = std::chrono::microseconds(info.tcpi_rtt);
#elif defined(__APPLE__)
  // The send buffer keeps what is sent until it is acknowledged.
  int queued = 0;
  socklen_t len = sizeof queued;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &queued, &len) != 0 || queued < 0) {
    return std::nullopt;
  }
  tcp_connection_info info{};
  len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONNECTION_INFO, &info, &len) != 0) return std::nullopt;
  const bool open = info.tcpi_state == TCPS_ESTABLISHED || info.tcpi_state == TCPS_CLOSE_WAIT;
  const base::Duration srtt = std::chrono::milliseconds(info.tcpi_srtt);
#elif defined(_WIN32)
  // Windows counts only what is in flight; bytes that wait unsent are not in it. They wait with
  // nothing in flight only while the peer's window is closed: then the count proves nothing.
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD returned = 0;
  if (::WSAIoctl(fd, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned, nullptr,
                 nullptr) != 0 ||
      returned < sizeof info) {
    return std::nullopt;
  }
  if (info.BytesInFlight == 0 && info.SndWnd == 0) return std::nullopt;
  const std::size_t queued = info.BytesInFlight;
  const bool open = info.State == TCPSTATE_ESTABLISHED || info.State == TCPSTATE_CLOSE_WAIT;
  const base::Duration srtt = std::chrono::microseconds(info.RttUs);
#else
  (void)fd;
  const int queued = 0;
  const bool open = false;
  const base::Duration srtt{};
#endif
  if (!open) return std::nullopt;
  return TcpReading{static_cast<std::size_t>(queued), srtt};
}

}  // namespace net::detail
