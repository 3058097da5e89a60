#include "propresenter/updates.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json_fields.hpp"
#include "base/text.hpp"

namespace propresenter {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::size_t kStartBuffer = 64 * 1024;
// A record that does not fit here is no status update we can use; fail rather than grow forever.
constexpr std::size_t kMaxBuffer = 8 * 1024 * 1024;

base::Result<Update> decode(std::string_view record) {
  auto parsed = base::ParseJSON(record);
  if (!parsed) return parsed.error();
  const json::value& v = *parsed;

  Update u;
  if (v.is_null()) return u;
  const json::object* obj = v.if_object();
  if (obj == nullptr) return base::Errorf("want an object, got {}", base::JsonFields::KindName(v));
  base::JsonFields d;
  d.String(*obj, "url", u.url, "");
  if (d.err) {
    return base::Errorf("\"url\" is {}, want a string", base::JsonFields::KindName(obj->at("url")));
  }
  // The data stays the text ProPresenter sent: written out again, a number out of range (1e400)
  // would come back as Infinity, which is no JSON.
  if (obj->contains("data")) {
    if (const auto data = base::RawMember(record, "data")) u.data = *data;
  }
  return u;
}

}  // namespace

SplitResult splitCRLF(std::string_view data, bool at_eof, std::size_t from) {
  if (const std::size_t i = data.find("\r\n", std::min(from, data.size()));
      i != std::string_view::npos) {
    return {i + 2, data.substr(0, i)};
  }
  if (at_eof && !data.empty()) return {data.size(), data};
  // A CR at the very end may be the first half of a CR LF still to come.
  return {0, std::nullopt, data.empty() ? 0 : data.size() - 1};
}

asio::awaitable<base::Error> ReadUpdates(const base::Context& ctx, stream::ByteStream& r,
                                         std::function<asio::awaitable<void>(Update)> fn) {
  std::vector<std::uint8_t> buf(kStartBuffer);
  std::size_t start = 0;  // [start, end) is read but not yet consumed
  std::size_t end = 0;
  std::size_t searched = 0;  // of the unconsumed bytes, how many are known to hold no CR LF
  bool at_eof = false;
  for (;;) {
    // Everything already buffered is handled before the stream is read again, so a slow `fn`
    // holds back reading instead of piling records up here.
    for (;;) {
      const std::string_view pending(reinterpret_cast<const char*>(buf.data()) + start,
                                     end - start);
      const SplitResult split = splitCRLF(pending, at_eof, searched);
      start += split.advance;
      if (!split.token) {
        searched = split.searched;
        break;
      }
      searched = 0;
      const std::string_view record = base::TrimSpace(*split.token);
      if (record.empty()) continue;
      base::Result<Update> u = decode(record);
      if (!u) {
        co_return base::Error::Wrap("bad update " + base::QuoteN(record, 80) + ": ", u.error());
      }
      co_await fn(std::move(*u));
    }
    if (at_eof) co_return base::Error();

    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) {
      if (buf.size() >= kMaxBuffer) {
        co_return base::Errorf("update record too long: no CR LF in {} bytes", kMaxBuffer);
      }
      buf.resize(std::min(buf.size() * 2, kMaxBuffer));
    }
    base::Result<std::size_t> n = co_await r.ReadSome(ctx, std::span(buf).subspan(end));
    if (n) {
      end += *n;
    } else if (n.error() == base::ErrEOF()) {
      at_eof = true;
    } else {
      // A partial record left in the buffer is dropped: the stream broke, it did not end.
      co_return n.error();
    }
  }
}

}  // namespace propresenter
