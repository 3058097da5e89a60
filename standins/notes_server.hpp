#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

// A loopback stand-in for the notes server, on the same Beast stack as the bridge. It accepts the
// bridge's WebSocket at any path, records everything it sees, and can be told to refuse, send
// messages or drop the connection. It runs on the caller's event loop.
namespace standins {

struct Received {
  bool text = false;
  std::string data;
};

// One request the server saw: a refused or accepted upgrade, or a plain HTTP request.
struct NotesConnection {
  std::string target;                                        // path and query as requested
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  bool upgraded = false;                                     // answered with the upgrade
  std::vector<Received> messages;
  std::optional<std::uint16_t> close_code;  // the client's close frame, when one came
  std::string close_reason;
  bool reset = false;  // the client reset the connection (rather than closing it in order)
  bool ended = false;  // the connection is gone

  // The value of header `name` (lower case), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
  std::vector<std::string> texts() const;
  std::size_t binary_count() const;
};

class NotesServer {
 public:
  // Listens on `host` (an IPv4 literal) at `port` (0: any free port).
  explicit NotesServer(const boost::asio::any_io_executor& ex, std::uint16_t port = 0,
                       std::string host = "127.0.0.1");
  ~NotesServer();
  NotesServer(const NotesServer&) = delete;
  NotesServer& operator=(const NotesServer&) = delete;

  std::uint16_t port() const;
  // "ws://HOST:PORT"
  std::string url() const;

  // Refuses every later upgrade with `status` (0 accepts again) and `body`.
  void Refuse(int status, std::string body = "");
  // Answers plain HTTP GETs (the statistics) with `status` and `body`.
  void SetStats(int status, std::string body);
  // Requires "Authorization: Bearer <token>" on every request (empty: anything goes).
  void RequireToken(std::string token);

  // Acts on the latest accepted connection.
  void SendText(std::string text);
  void SendBinary(std::string bytes);
  void SendShutdown() { SendText(R"({"type":"shutdown"})"); }
  // Closes with a closing handshake (`code`, `reason`), after what is waiting to be sent.
  void Close(std::uint16_t code, std::string reason);
  void Drop();

  // Everything seen so far, oldest first.
  const std::vector<std::shared_ptr<NotesConnection>>& connections() const;
  // The latest accepted connection, or null.
  std::shared_ptr<NotesConnection> last() const;
  std::size_t accepted() const;

  // Whether binary messages are kept in NotesConnection::messages (a long run would pile up
  // audio); on_message sees them either way.
  bool keep_binary = true;
  // Called for every message received on an accepted connection.
  std::function<void(const NotesConnection&, const Received&)> on_message;
  // Called when an upgrade is accepted and when an accepted connection ends.
  std::function<void(const NotesConnection&)> on_connect;
  std::function<void(const NotesConnection&)> on_end;

  // Closes the listener and every connection.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace standins
