#include "net/transport.hpp"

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

void Set(int fd, int level, int name, int value) {
  // Best effort: a system without the option keeps its own behaviour.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// Unknown counts as not loopback: the bound then stays.
bool PeerOnLoopback(int fd) {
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

void TuneTransport(int fd, const TransportOptions& opts) {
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
#else
  (void)idle;
  (void)interval;
  (void)count;
  (void)bound;
#endif
}

std::optional<TcpReading> ReadTcp(int fd) {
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
