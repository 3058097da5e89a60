#include "control/api.hpp"

#include <openssl/crypto.h>

#include <boost/url/parse.hpp>

#include "base/url.hpp"
#include "base/wire_json.hpp"
#include "control/browser.hpp"
#include "control/router.hpp"

namespace control {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::size_t kSettingsLimit = 1 << 20;
constexpr std::size_t kAudioMessageLimit = 1 << 20;

// Every answer carries these, refusals and the WebSocket upgrade included.
net::Headers crossOrigin() {
  return {{"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
          {"Access-Control-Allow-Methods", "GET, PUT, POST, OPTIONS"}};
}

net::Response jsonResponse(int status, std::string body) {
  net::Response r{status, crossOrigin(), std::move(body)};
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

net::Response writeJSON(const json::value& v) {
  return jsonResponse(200, base::WireJSON(v) + "\n");
}

net::Response fail(int code, const base::Error& err) {
  return jsonResponse(code, base::WireJSON(json::object{{"error", err.message()}}) + "\n");
}

// The token from "Authorization" ("Bearer <token>" or the bare token), else from ?token=.
std::string candidate(const net::Request& req) {
  std::string cand = req.header("Authorization").value_or("");
  if (cand.starts_with("Bearer ")) {
    cand.erase(0, 7);
  } else if (cand == "Bearer") {
    // "Bearer " with nothing after it, its blank trimmed away with the header's white space.
    cand.clear();
  }
  if (!cand.empty()) return cand;
  auto target = boost::urls::parse_origin_form(req.target);
  if (!target) return "";
  for (const auto& p : target->encoded_params()) {
    if (p.key.decode() != "token" || !p.has_value) continue;
    // Form decoding: "+" is a blank.
    std::string value(p.value);
    for (auto& c : value) c = c == '+' ? ' ' : c;
    auto pct = boost::urls::make_pct_string_view(value);
    return pct ? pct->decode() : "";
  }
  return "";
}

bool tokenMatches(const std::string& cand, const std::string& token) {
  if (token.empty() || cand.size() != token.size()) return false;
  // Takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(cand.data(), token.data(), token.size()) == 0;
}

// One routed request: what its handler works with.
struct Call {
  Manager& manager;
  net::Exchange& ex;
  std::vector<std::string> vars;  // the {name} segments of the route's pattern, decoded

  const base::Context& ctx() const { return ex.ctx(); }
  Browser browser() const { return Browser(manager.BrowseSettings()); }
};

// A handler returns its answer; status 0 when it answered otherwise (an upgrade).
using Handle = asio::awaitable<net::Response> (*)(Call&);

asio::awaitable<net::Response> statusAnswer(Call& c) {
  const Status s = co_await c.manager.Snapshot(c.ctx());
  co_return writeJSON(ToJSON(s));
}

asio::awaitable<net::Response> getStatus(Call& c) {
  co_return co_await statusAnswer(c);
}

asio::awaitable<net::Response> putSettings(Call& c) {
  auto body = co_await c.ex.ReadBody(kSettingsLimit);
  auto s = body ? DecodeSettings(*body) : base::Result<Settings>(body.error());
  if (!s) co_return fail(400, base::Error::New("settings are not valid JSON"));
  if (auto err = c.manager.SetSettings(std::move(*s))) co_return fail(400, err);
  co_return co_await statusAnswer(c);
}

asio::awaitable<net::Response> postStart(Call& c) {
  if (auto err = c.manager.Start()) co_return fail(409, err);
  co_return co_await statusAnswer(c);
}

asio::awaitable<net::Response> postStop(Call& c) {
  co_await c.manager.Stop();
  co_return co_await statusAnswer(c);
}

asio::awaitable<net::Response> getLibraries(Call& c) {
  const Browser b = c.browser();
  auto libs = co_await b.Libraries(c.ctx());
  co_return libs ? writeJSON(ToJSON(*libs)) : fail(502, libs.error());
}

// ProPresenter's answer to `path`, passed on unread.
asio::awaitable<net::Response> passThrough(Call& c, std::string path) {
  const Browser b = c.browser();
  auto body = co_await b.proGet(c.ctx(), path);
  if (!body) co_return fail(502, body.error());
  co_return jsonResponse(200, std::move(*body));
}

asio::awaitable<net::Response> getPlaylists(Call& c) {
  std::string path = "/v1/playlists";
  co_return co_await passThrough(c, std::move(path));
}

asio::awaitable<net::Response> getPlaylist(Call& c) {
  std::string path = "/v1/playlist/" + base::EscapeSegment(c.vars[0]);
  co_return co_await passThrough(c, std::move(path));
}

asio::awaitable<net::Response> getPresentation(Call& c) {
  const Browser b = c.browser();
  auto p = co_await b.Preview(c.ctx(), c.vars[0]);
  co_return p ? writeJSON(ToJSON(*p)) : fail(502, p.error());
}

asio::awaitable<net::Response> getListeners(Call& c) {
  const Browser b = c.browser();
  auto body = co_await b.Listeners(c.ctx());
  co_return body ? jsonResponse(200, std::move(*body)) : fail(502, body.error());
}

// The last second of the run's audio levels, for a meter that polls several times a second.
asio::awaitable<net::Response> getLevels(Call& c) {
  co_return writeJSON(ToJSON(c.manager.AudioLevels()));
}

// The app's microphone: binary messages go to PushAudio, text messages are ignored.
asio::awaitable<net::Response> getAudio(Call& c) {
  auto ws = co_await c.ex.Upgrade(crossOrigin(), kAudioMessageLimit);
  if (ws) {
    for (;;) {
      net::ReadResult r = co_await (*ws)->Read();
      if (!r.message) break;
      if (r.message->kind != net::MessageKind::kBinary) continue;
      const auto& data = r.message->data;
      c.manager.PushAudio({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    }
    (*ws)->Drop();
  }
  co_return net::Response{0, {}, ""};
}

struct Route {
  const char* pattern;  // method, blank, path; a {name} stands for one segment
  Handle handle;
};

constexpr Route kRoutes[] = {
    {"GET /v1/status", getStatus},
    {"PUT /v1/settings", putSettings},
    {"POST /v1/start", postStart},
    {"POST /v1/stop", postStop},
    {"GET /v1/propresenter/libraries", getLibraries},
    {"GET /v1/propresenter/playlists", getPlaylists},
    {"GET /v1/propresenter/playlist/{id}", getPlaylist},
    {"GET /v1/propresenter/presentation/{uuid}", getPresentation},
    {"GET /v1/listeners", getListeners},
    {"GET /v1/audio", getAudio},
    {"GET /v1/audio/levels", getLevels},
};

// Matches into kRoutes: the router's indices are the table's.
const Router& routes() {
  static const Router r = [] {
    Router router;
    for (const Route& route : kRoutes) router.Add(route.pattern);
    return router;
  }();
  return r;
}

asio::awaitable<net::Response> route(Manager& manager, net::Exchange& ex,
                                     const std::string& token) {
  const net::Request& req = ex.request();
  if (req.method == "OPTIONS") co_return net::Response{204, crossOrigin(), ""};
  if (!tokenMatches(candidate(req), token)) co_return fail(401, base::Error::New("unauthorized"));
  Router::Match m = routes().Find(req.method, req.target);
  if (m.route < 0) {
    net::Response r{m.wrong_method ? 405 : 404, crossOrigin(),
                    m.wrong_method ? "method not allowed\n" : "404 page not found\n"};
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    if (m.wrong_method) r.headers.emplace_back("Allow", m.allow);
    co_return r;
  }
  Call call{manager, ex, std::move(m.vars)};
  const Handle handle = kRoutes[static_cast<std::size_t>(m.route)].handle;
  co_return co_await handle(call);
}

asio::awaitable<void> serve(Manager& manager, net::Exchange& ex, std::string token) {
  // g++ 12 destroys a temporary argument of a co_awaited call twice: answers are named first.
  net::Response answer = co_await route(manager, ex, token);
  if (answer.status != 0) co_await ex.Respond(std::move(answer));
}

}  // namespace

net::HttpServer::Handler HttpApi(Manager& manager, std::string token) {
  return
      [&manager, token = std::move(token)](net::Exchange& ex) { return serve(manager, ex, token); };
}

}  // namespace control
