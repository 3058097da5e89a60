#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

// A loopback TCP proxy that injects faults between a client (the bridge) and a server stand-in.
// Every fault applies to the connections open when it is called; later connections pass
// untouched, so a client that reconnects gets through. It runs on the caller's event loop.
namespace standins {

class FaultProxy {
 public:
  // Listens on 127.0.0.1 (any free port) and forwards each connection to 127.0.0.1:`target`.
  // `rcvbuf` > 0 sets the receive buffer of the proxy's sockets: a small one makes a frozen
  // connection push back on its sender after a few kilobytes, as a dead path would.
  FaultProxy(const boost::asio::any_io_executor& ex, std::uint16_t target, int rcvbuf = 0);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const;
  // "<scheme>://127.0.0.1:PORT"
  std::string url(const std::string& scheme) const;

  // Stops forwarding and reading both ways, silently: nothing is closed or answered beyond what
  // the kernel does by itself.
  void Freeze();
  // Freezes every later connection from its start: accepted by the kernel, then never read.
  void FreezeNew();
  // Stops reading what the client sends; the server's bytes still reach the client.
  void StopReading();
  // Goes on reading what the client sends but forwards none of it (kept in `swallowed`): a server
  // that reads everything and never answers.
  void Swallow();
  // Resets both sides of every connection.
  void Reset();
  // Passes the server's bytes to the client `bytes` at a time, one piece every `every`.
  void Trickle(std::size_t bytes, std::chrono::milliseconds every);
  // Writes `bytes` to the latest client as if the server had sent them.
  void Inject(std::string bytes);
  // Carries what clients send at `bytes_per_second` at most, on every connection, open or later,
  // as one thin uplink shared by them all; 0 lifts the limit.
  void LimitRate(std::size_t bytes_per_second);

  // What Swallow kept from the clients, in order.
  const std::string& swallowed() const;
  std::size_t accepted() const;
  // Connections whose client side has ended (closed or reset by the client, or by Reset).
  std::size_t ended() const;
  // Connections the client reset, as seen while reading from it.
  std::size_t client_resets() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace standins
