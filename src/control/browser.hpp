#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "control/records.hpp"

namespace control {

// What the app browses to choose the sermon: ProPresenter's libraries, presentations and
// playlists, and the notes server's listener statistics for the church. Each operation reads the
// addresses, church and bridge token the browser was made with, so one answer comes from one
// place even when the settings change meanwhile.
class Browser {
 public:
  // `from` carries the bridge token in its `token`.
  explicit Browser(Settings from) : from_(std::move(from)) {}

  // The body of a 200 answer to GET ProPresenter address + `path`: "set the ProPresenter address
  // first" (nothing is sent), "ProPresenter is not answering: ..." or "ProPresenter answered HTTP
  // <status> for <path>".
  boost::asio::awaitable<base::Result<std::string>> proGet(const base::Context& ctx,
                                                           std::string_view path) const;
  // ProPresenter's libraries with their presentations; all or nothing.
  boost::asio::awaitable<base::Result<std::vector<Library>>> Libraries(
      const base::Context& ctx) const;
  // The presentation `uuid` with each slide previewed as the bridge would treat it.
  boost::asio::awaitable<base::Result<Presentation>> Preview(const base::Context& ctx,
                                                             std::string_view uuid) const;
  // The notes server's listener statistics for the church, unread.
  boost::asio::awaitable<base::Result<std::string>> Listeners(const base::Context& ctx) const;

 private:
  Settings from_;
};

}  // namespace control
