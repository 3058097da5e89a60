/*
 * Answers the app's HTTP requests by driving the manager. A request passes from the bound handler
 * through serve into route, which settles cross-origin preflight, then the token, then the route
 * lookup, and only after that touches manager state. Actions that change something finish with a
 * fresh snapshot, so the app sees the effect in the same answer. Failures become a JSON object
 * with an "error" member, apart from unknown paths and methods, which get plain text. Audio takes
 * its own way: the connection is upgraded and its binary messages flow into PushAudio.
 */
#include <openssl/crypto.h>

#include <boost/url/parse.hpp>

#include "base/url.hpp"
#include "base/wire_json.hpp"
#include "control/manager.hpp"
#include "control/router.hpp"

namespace control {

namespace asio = boost::asio;

namespace json = boost::json;

namespace {

constexpr std::size_t kSettingsLimit = 1 << 20;
constexpr std::size_t kAudioMessageLimit = 1 << 20;

// The values are positions in the list in Routes(), because route() casts the matched index
// straight to this type. A new route has to go in at the same place in both: kPlaylist is 6, the
// seventh pattern.
enum RouteId {
  kStatus,
  kSettings,
  kStart,
  kStop,
  kLibraries,
  kPlaylists,
  kPlaylist,
  kPresentation,
  kListeners,
  kAudio,
};

// Built on the first call and shared from then on; the static's initialisation runs once even with
// concurrent callers.
const Router& Routes() {
  static const Router r = [] {
    Router router;
    // In RouteId order.
    for (const char* p :
         {"GET /v1/status", "PUT /v1/settings", "POST /v1/start", "POST /v1/stop",
          "GET /v1/propresenter/libraries", "GET /v1/propresenter/playlists",
          "GET /v1/propresenter/playlist/{id}", "GET /v1/propresenter/presentation/{uuid}",
          "GET /v1/listeners", "GET /v1/audio"}) {
      router.Add(p);
    }
    return router;
  }();
  return r;
}

// Every answer carries these, refusals and the WebSocket upgrade included.
net::Headers CrossOrigin() {
  return {{"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
          {"Access-Control-Allow-Methods", "GET, PUT, POST, OPTIONS"}};
}

// `body` has to be JSON text already: it goes out unaltered, which lets upstream answers be
// relayed without parsing them.
net::Response JSONResponse(int status, std::string body) {
  net::Response r{status, CrossOrigin(), std::move(body)};
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

net::Response writeJSON(const json::value& v) {
  return JSONResponse(200, base::WireJSON(v) + "\n");
}

net::Response fail(int code, const base::Error& err) {
  return JSONResponse(code, base::WireJSON(json::object{{"error", err.message()}}) + "\n");
}

// The token from "Authorization" ("Bearer <token>" or the bare token), else from ?token=.
std::string Candidate(const net::Request& req) {
  std::string cand = req.header("Authorization").value_or("");
  if (cand.starts_with("Bearer ")) {
    cand.erase(0, 7);
  } else if (cand == "Bearer") {
    // "Bearer " with nothing after it, its blank trimmed away with the header's white space.
    cand.clear();
  }
  // A non-empty header decides alone, even when it is wrong. The query is for clients that cannot
  // set the header, such as a browser's WebSocket.
  if (!cand.empty()) return cand;
  auto target = boost::urls::parse_origin_form(req.target);
  if (!target) return "";
  // The first "token" that has a value wins; a bare "?token" is skipped.
  for (const auto& p : target->encoded_params()) {
    if (p.key.decode() != "token" || !p.has_value) continue;
    // Form decoding: "+" is a blank.
    std::string value(p.value);
    // The blanks must be put in before percent decoding, or an encoded plus would be lost too:
    // "a+b%2Bc" becomes "a b%2Bc" and then "a b+c".
    for (auto& c : value) c = c == '+' ? ' ' : c;
    auto pct = boost::urls::make_pct_string_view(value);
    return pct ? pct->decode() : "";
  }
  return "";
}

// An empty `token` matches nothing, so without a configured token requests are refused. The sizes
// must agree first because the comparison reads token.size() bytes from both strings.
bool TokenMatches(const std::string& cand, const std::string& token) {
  if (token.empty() || cand.size() != token.size()) return false;
  // Takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(cand.data(), token.data(), token.size()) == 0;
}

}  // namespace

// The returned handler keeps a bare pointer to this manager, which must outlive it. The call to
// serve() copies the token into the coroutine, so that a suspended request does not depend on the
// handler object.
net::HttpServer::Handler Manager::Handler(std::string token) {
  return [this, token = std::move(token)](net::Exchange& ex) { return serve(ex, token); };
}

asio::awaitable<void> Manager::serve(net::Exchange& ex, std::string token) {
  // g++ 12 destroys a temporary argument of a co_awaited call twice: answers are named first.
  net::Response answer = co_await route(ex, token);
  // Status 0 is route()'s sign that the exchange was already taken over by the audio upgrade.
  if (answer.status != 0) co_await ex.Respond(std::move(answer));
}

asio::awaitable<net::Response> Manager::route(net::Exchange& ex, const std::string& token) {
  const net::Request& req = ex.request();
  // Comes before the token check because browsers send a preflight without the Authorization
  // header; a 401 here would block the real request.
  if (req.method == "OPTIONS") co_return net::Response{204, CrossOrigin(), ""};
  if (!TokenMatches(Candidate(req), token)) co_return fail(401, base::Error::New("unauthorized"));
  const Router::Match m = Routes().Find(req.method, req.target);
  if (m.route < 0) {
    net::Response r{m.wrong_method ? 405 : 404, CrossOrigin(),
                    m.wrong_method ? "method not allowed\n" : "404 page not found\n"};
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    if (m.wrong_method) r.headers.emplace_back("Allow", m.allow);
    co_return r;
  }
  const base::Context& ctx = ex.ctx();
  switch (static_cast<RouteId>(m.route)) {
    case kStatus: {
      const control::Status s = co_await Snapshot(ctx);
      co_return writeJSON(ToJSON(s));
    }
    case kSettings: {
      auto body = co_await ex.ReadBody(kSettingsLimit);
      // A body that cannot be read and one that cannot be decoded end in the same 400 message; a
      // refusal by SetSettings carries its own.
      auto s = body ? DecodeSettings(*body) : base::Result<Settings>(body.error());
      if (!s) co_return fail(400, base::Error::New("settings are not valid JSON"));
      if (auto err = SetSettings(std::move(*s))) co_return fail(400, err);
      const control::Status st = co_await Snapshot(ctx);
      co_return writeJSON(ToJSON(st));
    }
    case kStart: {
      if (auto err = Start()) co_return fail(409, err);
      const control::Status st = co_await Snapshot(ctx);
      co_return writeJSON(ToJSON(st));
    }
    case kStop: {
      // The wait is bounded, so the snapshot after it can still say that a run is active.
      co_await Stop();
      const control::Status st = co_await Snapshot(ctx);
      co_return writeJSON(ToJSON(st));
    }
    case kLibraries: {
      auto libs = co_await Libraries(ctx);
      co_return libs ? writeJSON(ToJSON(*libs)) : fail(502, libs.error());
    }
    case kPlaylists:
      co_return co_await passThrough(ctx, "/v1/playlists");
    case kPlaylist: {
      std::string path = "/v1/playlist/" + base::EscapeSegment(m.vars[0]);
      co_return co_await passThrough(ctx, std::move(path));
    }
    case kPresentation: {
      auto p = co_await Presentation(ctx, m.vars[0]);
      co_return p ? writeJSON(ToJSON(*p)) : fail(502, p.error());
    }
    case kListeners: {
      auto body = co_await Listeners(ctx);
      co_return body ? JSONResponse(200, std::move(*body)) : fail(502, body.error());
    }
    case kAudio:
      co_await handleAudio(ex);
      co_return net::Response{0, {}, ""};  // answered by the upgrade
  }
  co_return net::Response{500, CrossOrigin(), ""};
}

// `path` is taken by value so that it lives in this coroutine's frame while proGet, which gets
// only a view of it, is suspended.
asio::awaitable<net::Response> Manager::passThrough(const base::Context& ctx, std::string path) {
  auto body = co_await proGet(ctx, path);
  if (!body) co_return fail(502, body.error());
  co_return JSONResponse(200, std::move(*body));
}

asio::awaitable<void> Manager::handleAudio(net::Exchange& ex) {
  auto ws = co_await ex.Upgrade(CrossOrigin(), kAudioMessageLimit);
  if (!ws) co_return;
  for (;;) {
    net::ReadResult r = co_await (*ws)->Read();
    if (!r.message) break;
    // Text messages are ignored without closing the connection. Message borders carry no meaning
    // for audio, as PushAudio cuts the bytes anew and copies them before the message goes away.
    if (r.message->kind != net::MessageKind::kBinary) continue;
    const auto& data = r.message->data;
    PushAudio({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  }
  (*ws)->Drop();
}

}  // namespace control
