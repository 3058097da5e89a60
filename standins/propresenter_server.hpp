#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

// A loopback stand-in for ProPresenter's HTTP API, on the caller's event loop. GETs are answered
// from a table; POST /v1/status/updates opens a chunked update stream that the caller drives
// record by record. Every request is recorded.
namespace fakes {

struct ProRequest {
  std::string method;
  std::string target;                                        // path and query as requested
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The value of header `name` (lower case), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
};

struct ProAnswer {
  enum class Send {
    kWhole,       // with a Content-Length
    kChunked,     // chunked, in pieces of at most 1 KiB
    kUnfinished,  // chunked, the body written but never ended
    kSilent,      // no answer at all; the connection stays open
  };
  int status = 200;
  std::string content_type = "application/json";
  std::string body;  // never sent with 204 or 304
  Send send = Send::kWhole;
};

class ProPresenterServer {
 public:
  // Listens on 127.0.0.1 at `port` (0: any free port).
  explicit ProPresenterServer(const boost::asio::any_io_executor& ex, std::uint16_t port = 0);
  ~ProPresenterServer();
  ProPresenterServer(const ProPresenterServer&) = delete;
  ProPresenterServer& operator=(const ProPresenterServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT"
  std::string url() const;

  // Answers GETs of `path` (any query) with `status` and `body`. Paths never set answer 404.
  void Set(const std::string& path, int status, std::string body);
  void Set(const std::string& path, ProAnswer answer);
  // Answers later update streams with `status` and closes them; 200 opens them again.
  void SetUpdatesStatus(int status);

  // Whether requests() keeps every request (a long-running simulator would only grow).
  bool keep_requests = true;

  // Consulted first for every request; nullopt leaves it to the table and the update stream.
  std::function<std::optional<ProAnswer>(const std::string& method, const std::string& target,
                                         const std::string& body)>
      handler;

  // These act on the latest open update stream, in the order called; without one they do
  // nothing.
  // Writes `record` and CR LF as one chunk.
  void Push(std::string_view record);
  // Writes `bytes` as they are as one chunk (nothing when empty).
  void PushRaw(std::string bytes);
  // Ends the body with the final chunk and closes the connection.
  void EndStream();
  // Closes the connection in mid-body.
  void DropStream();

  // Update streams answered 200 so far.
  std::size_t streams_opened() const;
  // Whether an update stream is open (the client has not gone away).
  bool stream_open() const;
  // Every request so far, oldest first.
  const std::vector<ProRequest>& requests() const;

  // Closes the listener and every connection.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakes
