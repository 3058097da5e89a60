#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "stream/byte_stream.hpp"

namespace propresenter {

// One record of ProPresenter's status update stream.
struct Update {
  std::string url;   // the status item as ProPresenter wrote it ("status/slide"); empty when absent
  std::string data;  // the JSON text of its new value; empty when absent, "null" when null

  friend bool operator==(const Update&, const Update&) = default;
};

struct SplitResult {
  std::size_t advance = 0;                // bytes to consume
  std::optional<std::string_view> token;  // the record found, a view into `data`
  std::size_t searched = 0;  // without a token: where a search over more of `data` may resume
};

// Finds the first record in `data`, the bytes read but not yet consumed: everything before the
// first CR LF (possibly empty), or at the end of input (`at_eof`) whatever is left. No token when
// more input is needed. A lone CR or LF is part of the record. `from` is the `searched` of the
// previous call over the same unconsumed bytes, so a long record is not searched again per read.
SplitResult splitCRLF(std::string_view data, bool at_eof, std::size_t from = 0);

// Reads `r` to its end and awaits `fn` for every non-blank record, in order, before reading on.
// Returns no error when `r` ends normally; otherwise the first error: a read error of `r` as it
// came, a record that is not an update object ("bad update ..."), or a record too long to buffer.
// Nothing is delivered after an error.
boost::asio::awaitable<base::Error> ReadUpdates(
    const base::Context& ctx, stream::ByteStream& r,
    std::function<boost::asio::awaitable<void>(Update)> fn);

}  // namespace propresenter
