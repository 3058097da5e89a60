#include "bridge/server.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.hpp"
#include "base/url.hpp"

namespace bridge {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kHandshakeLimit = 10s;

}  // namespace

const base::Error& ErrChurchRequired() {
  static const base::Error e = base::Error::New("church is required");
  return e;
}

const base::Error& ErrTokenRefused() {
  static const base::Error e = base::Error::New("server rejected the bridge token");
  return e;
}

const base::Error& ErrOtherBridge() {
  static const base::Error e = base::Error::New(
      "another bridge is already connected for this church; stop it first (only one bridge may "
      "run per church)");
  return e;
}

const base::Error& ErrStopped() {
  static const base::Error e = base::Error::New("stopped by server");
  return e;
}

base::Error Refusal(int status) {
  switch (status) {
    case 401:
      return ErrTokenRefused();
    case 409:
      return ErrOtherBridge();
    default:
      return {};
  }
}

namespace {

// The notes server's address for `church` under `server`, over WebSocket or HTTP, with `tail`
// after the church's segment.
base::Result<std::string> notesURL(std::string_view server, std::string_view church, bool websocket,
                                   std::string_view tail) {
  auto parsed = boost::urls::parse_uri_reference(server);
  if (!parsed) {
    return base::Error::Wrap("bad server URL: ", base::Errorf("parse {}: {}", base::Quote(server),
                                                              parsed.error().message()));
  }
  boost::urls::url u = *parsed;
  switch (u.scheme_id()) {
    case boost::urls::scheme::ws:
    case boost::urls::scheme::http:
      u.set_scheme_id(websocket ? boost::urls::scheme::ws : boost::urls::scheme::http);
      break;
    case boost::urls::scheme::wss:
    case boost::urls::scheme::https:
      u.set_scheme_id(websocket ? boost::urls::scheme::wss : boost::urls::scheme::https);
      break;
    default:
      return base::Error::New("server URL must start with ws://, wss://, http:// or https://");
  }
  if (church.empty()) return ErrChurchRequired();
  std::string path(base::TrimTrailingSlashes(u.encoded_path()));
  path += "/api/v1/bridge/";
  path += base::EscapeSegment(church);
  path += tail;
  u.set_encoded_path(path);
  return std::string(u.buffer());
}

}  // namespace

base::Result<std::string> bridgeURL(std::string_view server, std::string_view church) {
  return notesURL(server, church, true, "");
}

base::Result<std::string> statsURL(std::string_view server, std::string_view church) {
  return notesURL(server, church, false, "/stats");
}

asio::awaitable<net::DialResult> DialServer(const base::Context& ctx, const std::string& endpoint,
                                            const std::string& token,
                                            const net::DialOptions& opts) {
  net::Headers headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  const auto ex = co_await asio::this_coro::executor;
  const base::Context hs = ctx.WithTimeout(ex, kHandshakeLimit);
  net::DialResult dial = co_await net::DialWebSocket(hs, endpoint, headers, opts);
  hs.Cancel();
  if (base::Error refused = Refusal(dial.status)) dial.err = refused;
  co_return dial;
}

}  // namespace bridge
