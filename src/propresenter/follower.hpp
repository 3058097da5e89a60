#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "propresenter/updates.hpp"

// Follows ProPresenter's current slide over its HTTP API.
namespace propresenter {

// What is on screen, as reported on every change. Compared field by field.
struct Current {
  bool live = false;  // a slide with content shows on the audience output
  std::string uuid;
  std::string text;
  std::string notes;
  std::int64_t index = 0;
  std::string presentation;
  std::string presentation_uuid;

  friend bool operator==(const Current&, const Current&) = default;
};

// What one connection knows, folded from the three status items and their updates.
class State {
 public:
  struct Applied {
    bool tracked = false;  // the update names one of the three followed items
    base::Error err;       // the data did not decode (what did decode is kept)
  };
  // Folds `u` in. Data that is neither a JSON object nor null changes nothing; a member of the
  // wrong type is left out while the others are stored; either way the error is reported.
  Applied apply(const Update& u);
  Current current() const;

 private:
  struct Slide {
    std::string text, notes, uuid;
  };
  struct Index {
    std::int64_t index = 0;
    std::string uuid, name;
  };
  std::optional<Slide> slide_;
  std::optional<Index> index_;
  bool layer_slide_ = false;
  bool have_layers_ = false;
};

// The follower's settings; the owner may change them before Run.
class Client {
 public:
  std::string base_url;  // no trailing "/"
  base::Logf logf;       // empty: lines are dropped
  std::function<void(bool connected)> on_connect;
  base::Duration settle = std::chrono::milliseconds(80);    // quiet time before a report
  base::Duration stall_timeout = std::chrono::seconds(10);  // longest gap between two records
  base::Duration min_backoff = std::chrono::milliseconds(500);
  base::Duration max_backoff = std::chrono::seconds(15);

  // Follows ProPresenter until `ctx` ends, calling `on_change` at the start of every connection
  // and whenever what is on screen changed; returns ctx.Err().
  boost::asio::awaitable<base::Error> Run(base::Context ctx,
                                          std::function<void(const Current&)> on_change);

  // One connection, from its first request until it ends; says why it ended.
  boost::asio::awaitable<base::Error> follow(const base::Context& ctx,
                                             const std::function<void(const Current&)>& on_change);
  // One status item ("status/slide"): its JSON, "null" for 204 or an empty body.
  boost::asio::awaitable<base::Result<std::string>> get(const base::Context& ctx,
                                                        std::string_view path);

 private:
  void log(std::string_view line) const {
    if (logf) logf(line);
  }
};

// A follower of the ProPresenter API at `base_url`, with the defaults.
Client New(std::string_view base_url);

// The body of the update stream request: the three followed items.
inline constexpr std::string_view kUpdatesBody =
    R"(["status/slide","presentation/slide_index","status/layers"])";

}  // namespace propresenter
