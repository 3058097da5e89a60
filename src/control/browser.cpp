/*
 * Fetches data from ProPresenter and from the bridge's server on demand, using the addresses and
 * token in from_, and keeps nothing between calls. ProPresenter requests go through proGet, which
 * turns a missing answer or a status other than 200 into an error. Libraries and Preview parse the
 * body it returns, while Listeners asks the server and hands its body back unparsed. While JSON is
 * walked, mismatches gather in a JsonFields, and its err must be checked before the result is
 * returned.
 */
#include "control/browser.hpp"

#include "base/json_fields.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "bridge/server.hpp"
#include "net/http.hpp"
#include "notes/notes.hpp"

namespace control {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Given to each request, not to a whole call: Libraries with 10 libraries makes 11 requests in
// turn, so it may take far longer than 5 s.
constexpr base::Duration kRequestLimit = 5s;
constexpr std::size_t kProMaxBody = 16 << 20;
constexpr std::size_t kStatsMaxBody = 1 << 20;

// The entries of `a` as Refs; null entries are empty Refs.
void readRefs(const json::array& a, std::vector<Ref>& out, base::JsonFields& f, const char* where) {
  for (const json::value& v : a) {
    Ref r;
    if (const json::object* o = v.if_object()) {
      f.String(*o, "uuid", r.uuid, where);
      f.String(*o, "name", r.name, where);
    } else if (!v.is_null()) {
      f.Mismatch(v, where, "", "object");
    }
    // Added even after a mismatch; the callers drop the whole list once they see f.err.
    out.push_back(std::move(r));
  }
}

}  // namespace

asio::awaitable<base::Result<std::string>> Browser::proGet(const base::Context& ctx,
                                                           std::string_view path) const {
  const std::string base = from_.pro_url;
  if (base.empty()) co_return base::Error::New("set the ProPresenter address first");
  const std::string url = base + std::string(path);
  net::GetResult r = co_await net::Get(ctx, kRequestLimit, url, {}, kProMaxBody);
  // No status means no HTTP answer came at all; this must precede the reads of *r.status below.
  if (!r.status) {
    co_return base::Error::New(
        "ProPresenter is not answering: check that it is open and its Network port is on");
  }
  if (*r.status != 200)
    co_return base::Errorf("ProPresenter answered HTTP {} for {}", *r.status, path);
  // An error can accompany status 200, so the body counts as whole only after this test.
  if (r.err) co_return r.err;
  co_return std::move(r.body);
}

asio::awaitable<base::Result<std::vector<Library>>> Browser::Libraries(
    const base::Context& ctx) const {
  auto body = co_await proGet(ctx, "/v1/libraries");
  if (!body) co_return body.error();
  std::vector<Ref> refs;
  {
    auto v = base::ParseJSON(*body);
    base::JsonFields f;
    // A JSON null passes as an empty list: refs stays empty, no library is requested and the
    // result is an empty vector.
    if (v && v->is_array()) {
      readRefs(v->get_array(), refs, f, "libraries");
    } else if (v && !v->is_null()) {
      f.Mismatch(*v, "", "", "array");
    }
    // A parse failure leaves f unused, so the error comes from one source or the other.
    base::Error err = v ? f.err : v.error();
    if (err) co_return base::Error::Wrap("unexpected libraries response: ", err);
  }
  std::vector<Library> out;
  // One request per library, one after another; the first failure ends the call and discards the
  // libraries already read.
  for (Ref& ref : refs) {
    auto lib = co_await proGet(ctx, "/v1/library/" + base::EscapeSegment(ref.uuid));
    if (!lib) co_return lib.error();
    // Moved only now, because the request above still needed ref.uuid.
    Library l{std::move(ref), {}};
    auto v = base::ParseJSON(*lib);
    base::JsonFields f;
    if (v) {
      if (const json::object* o = v->if_object()) {
        if (const json::array* items = f.Array(*o, "items", "")) {
          readRefs(*items, l.presentations, f, "items");
        }
      } else if (!v->is_null()) {
        f.Mismatch(*v, "", "", "object");
      }
    }
    base::Error err = v ? f.err : v.error();
    if (err) co_return base::Error::Wrap("unexpected library response: ", err);
    out.push_back(std::move(l));
  }
  co_return out;
}

asio::awaitable<base::Result<Presentation>> Browser::Preview(const base::Context& ctx,
                                                             std::string_view uuid) const {
  auto body = co_await proGet(ctx, "/v1/presentation/" + base::EscapeSegment(uuid));
  if (!body) co_return body.error();
  auto v = base::ParseJSON(*body);
  if (!v) co_return base::Error::Wrap("unexpected presentation response: ", v.error());
  Presentation p;
  base::JsonFields f;
  const json::object* root = v->if_object();
  if (!root && !v->is_null()) f.Mismatch(*v, "", "", "object");
  // A null root or an absent presentation ends in an empty Presentation, not an error.
  const json::object* pres = root ? f.Object(*root, "presentation", "") : nullptr;
  if (pres) {
    if (const json::object* id = f.Object(*pres, "id", "presentation")) {
      f.String(*id, "uuid", p.ref.uuid, "presentation.id");
      f.String(*id, "name", p.ref.name, "presentation.id");
    }
    if (const json::array* groups = f.Array(*pres, "groups", "presentation")) {
      for (const json::value& gv : *groups) {
        const json::object* g = gv.if_object();
        if (!g) {
          if (!gv.is_null()) f.Mismatch(gv, "presentation.groups", "", "object");
          // A skipped group adds no slides, so it uses up no index.
          continue;
        }
        std::string group;
        f.String(*g, "name", group, "presentation.groups");
        const json::array* slides = f.Array(*g, "slides", "presentation.groups");
        if (!slides) continue;
        for (const json::value& sv : *slides) {
          // A null slide keeps these defaults but is still added, so the slides after it keep
          // their positions.
          PreviewSlide s;
          std::string notes;
          if (const json::object* so = sv.if_object()) {
            f.Bool(*so, "enabled", s.enabled, "presentation.groups.slides");
            f.String(*so, "notes", notes, "presentation.groups.slides");
            f.String(*so, "text", s.text, "presentation.groups.slides");
          } else if (!sv.is_null()) {
            f.Mismatch(sv, "presentation.groups.slides", "", "object");
          }
          // Counts across groups: after a first group of 2 slides, the next group's first slide
          // gets index 2.
          s.index = static_cast<std::int64_t>(p.slides.size());
          s.extras = notes::Extract(notes);
          s.group = group;
          // Needs the extras taken from the notes just above, so the order of these steps matters.
          s.sent = notes::WouldSend(s.text, s.extras);
          p.slides.push_back(std::move(s));
        }
      }
    }
  }
  // One mismatch anywhere in the walk discards the whole preview.
  if (f.err) co_return base::Error::Wrap("unexpected presentation response: ", f.err);
  co_return p;
}

asio::awaitable<base::Result<std::string>> Browser::Listeners(const base::Context& ctx) const {
  const std::string& server = from_.server_url;
  const std::string& church = from_.church;
  const std::string& token = from_.token;
  // The token is not required here; without one the request simply carries no Authorization
  // header.
  if (server.empty() || church.empty()) {
    co_return base::Error::New("set the server address and church code first");
  }
  auto url = bridge::statsURL(server, church);
  if (!url) co_return url.error();
  net::Headers headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  net::GetResult r = co_await net::Get(ctx, kRequestLimit, *url, headers, kStatsMaxBody);
  if (!r.status) co_return base::Error::New("the server is not answering");
  // Tested before the general status check, which would otherwise report a refused token as a bare
  // HTTP number.
  if (bridge::Refusal(*r.status) == bridge::ErrTokenRefused()) {
    co_return base::Error::Wrap("the ", bridge::ErrTokenRefused());
  }
  if (*r.status != 200) co_return base::Errorf("the server answered HTTP {}", *r.status);
  if (r.err) co_return r.err;
  co_return std::move(r.body);
}

}  // namespace control
