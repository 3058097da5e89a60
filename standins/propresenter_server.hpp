#pragma once

#include <chrono>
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

// A loopback stand-in for ProPresenter's HTTP API, on the caller's event loop, behaving as
// ProPresenter's public API description and the people who use it report:
// - GETs are answered from a table. /version and the three status items start as an idle
//   ProPresenter answers them: nothing shows (`current` and `next` null, `presentation_index`
//   null, the slide layer off).
// - POST /v1/status/updates takes a JSON array of item names ("status/slide", with or without a
//   leading "/" or "v1/"). A name it does not know gets 400 with a JSON array of the unknown names;
//   otherwise 200 and a chunked stream of records, each a JSON object {"url", "data"} and CR LF,
//   `url` spelled as the subscriber asked.
// - The stream carries nothing while nothing changes, and no starting state: SetItem sends a
//   record only when the item's answer changed, and only to streams that asked for it.
// - timer/system_time sends a record every second (seconds since 1970), only on streams that
//   asked for it: long-lived clients use it as a heartbeat.
// And as users report it forgets, each switched on here:
// - the stream leaves changes out while the GETs answer the new state: a chosen change
//   (SetItem's Announce::kNever), or a seeded share of all changes (Forgetting::miss);
// - presentation/slide_index comes after status/slide: a chosen record (Announce::kLate) or a
//   seeded share of them (Forgetting::late_index), `late_by` after the change;
// - the heartbeat's name is accepted and the heartbeat never sent (SetHeartbeat(false) before
//   the stream opens);
// - the heartbeat is refused in other words than the JSON list: any status and body
//   (heartbeat_refusal).
// Tests drive faults on top of that: raw bytes, a silent heartbeat, an ended or dropped stream.
// Every request is recorded.
namespace standins {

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
  // How a change's record goes out on the update streams.
  enum class Announce {
    kByChance,  // at once, unless the Forgetting shares leave it out or make it late
    kNow,       // at once
    kLate,      // Forgetting::late_by after the change, with the data of the change
    kNever,     // not at all: only the GETs know
  };
  // Sets what GET /v1/`item` answers ("status/slide") and, when that changed, sends a record of it
  // on every open update stream that asked for `item`, as `how` says. Returns how it went out:
  // kNow, kLate, or kNever (also when nothing changed).
  Announce SetItem(std::string_view item, std::string data, Announce how = Announce::kByChance);

  // What a forgetful ProPresenter leaves out of its stream, for changes announced kByChance.
  struct Forgetting {
    double miss = 0;        // the share of changes whose record never comes
    double late_index = 0;  // the share of presentation/slide_index records that come late
    std::chrono::milliseconds late_by{150};
    std::uint32_t seed = 1;  // the same seed forgets the same changes
  };
  void Forget(const Forgetting& f);
  // Answers later update streams with `status` and closes them; 200 opens them again.
  void SetUpdatesStatus(int status);

  // An older ProPresenter: timer/system_time is an unknown name, refused with 400.
  bool knows_heartbeat = true;
  // When set, a subscription naming timer/system_time gets this answer instead: a refusal in other
  // words (a 404, plain text, an object of messages, an empty body).
  std::optional<ProAnswer> heartbeat_refusal;
  // How often timer/system_time ticks; tests shorten it.
  std::chrono::milliseconds heartbeat_every{1000};
  // Stops or restarts the heartbeat on every stream, the connections staying open.
  void SetHeartbeat(bool on);

  // Whether requests() keeps every request (a long-running simulator would only grow).
  bool keep_requests = true;

  // Consulted first for every request; nullopt leaves it to the table and the update stream.
  std::function<std::optional<ProAnswer>(const std::string& method, const std::string& target,
                                         const std::string& body)>
      handler;

  // These act on the latest open update stream, in the order called, whatever it asked for;
  // without one they do nothing.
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
  // timer/system_time records sent so far, on all streams: a test's clock of quiet time.
  std::size_t heartbeats_sent() const;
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

}  // namespace standins
