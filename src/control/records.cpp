#include "control/records.hpp"

#include <boost/json/stream_parser.hpp>

#include "base/json_fields.hpp"
#include "base/text.hpp"

namespace control {

namespace json = boost::json;

json::value ToJSON(const Settings& s) {
  json::object o;
  o["pro_url"] = s.pro_url;
  o["server_url"] = s.server_url;
  o["church"] = s.church;
  if (!s.token.empty()) o["token"] = s.token;
  o["has_token"] = s.has_token;
  o["selection"] = json::object{{"presentation_uuid", s.selection.presentation_uuid},
                                {"end_index", s.selection.end_index}};
  return o;
}

json::value ToJSON(const Conn& c) {
  json::object o;
  o["url"] = c.url;
  o["connected"] = c.connected;
  if (!c.error.empty()) o["error"] = c.error;
  return o;
}

json::value ToJSON(const Status& s) {
  json::object o;
  o["running"] = s.running;
  o["propresenter"] = ToJSON(s.propresenter);
  o["server"] = ToJSON(s.server);
  o["audio_flowing"] = s.audio_flowing;
  o["slide"] = s.slide ? events::ToJSON(*s.slide) : json::value(nullptr);
  o["slides_sent"] = s.slides_sent;
  o["ended"] = s.ended;
  o["settings"] = ToJSON(s.settings);
  return o;
}

namespace {

json::object refJSON(const Ref& r) {
  return json::object{{"uuid", r.uuid}, {"name", r.name}};
}

}  // namespace

json::value ToJSON(const std::vector<Library>& libs) {
  json::array out;
  for (const auto& l : libs) {
    json::object o = refJSON(l.ref);
    json::array pres;
    for (const auto& p : l.presentations) pres.push_back(refJSON(p));
    o["presentations"] = std::move(pres);
    out.push_back(std::move(o));
  }
  return out;
}

json::value ToJSON(const Presentation& p) {
  json::object o = refJSON(p.ref);
  json::array slides;
  for (const auto& s : p.slides) {
    slides.push_back(json::object{{"index", s.index},
                                  {"text", s.text},
                                  {"extras", events::ToJSON(s.extras)},
                                  {"enabled", s.enabled},
                                  {"group", s.group},
                                  {"sent", s.sent}});
  }
  o["slides"] = std::move(slides);
  return o;
}

namespace {

// The members of `o` one at a time, each as an object of its own under its key in lower case, so
// that keys match without regard to case and, with repeated keys, every one is checked and the
// last one counts.
template <class Fn>
void eachFolded(const json::object& o, Fn fn) {
  for (const auto& kv : o) {
    const json::object one{
        {base::ToLower(std::string_view(kv.key().data(), kv.key().size())), kv.value()}};
    fn(one);
  }
}

}  // namespace

base::Result<Settings> DecodeSettings(std::string_view body) {
  const base::Error invalid = base::Error::New("settings are not valid JSON");
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  json::stream_parser p({}, opts);
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) return invalid;
  const json::value v = p.release();

  Settings s;
  if (v.is_null()) return s;
  const json::object* o = v.if_object();
  if (!o) return invalid;
  base::JsonFields f;
  eachFolded(*o, [&](const json::object& m) {
    f.String(m, "pro_url", s.pro_url, "");
    f.String(m, "server_url", s.server_url, "");
    f.String(m, "church", s.church, "");
    f.String(m, "token", s.token, "");
    f.Bool(m, "has_token", s.has_token, "");
    if (const json::object* sel = f.Object(m, "selection", "")) {
      eachFolded(*sel, [&](const json::object& n) {
        f.String(n, "presentation_uuid", s.selection.presentation_uuid, "selection");
        f.Int(n, "end_index", s.selection.end_index, "selection");
      });
    }
  });
  if (f.err) return invalid;
  return s;
}

}  // namespace control
