#include "control/records.hpp"

#include <boost/json/stream_parser.hpp>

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

json::object RefJSON(const Ref& r) {
  return json::object{{"uuid", r.uuid}, {"name", r.name}};
}

}  // namespace

json::value ToJSON(const std::vector<Library>& libs) {
  json::array out;
  for (const auto& l : libs) {
    json::object o = RefJSON(l.ref);
    json::array pres;
    for (const auto& p : l.presentations) pres.push_back(RefJSON(p));
    o["presentations"] = std::move(pres);
    out.push_back(std::move(o));
  }
  return out;
}

json::value ToJSON(const Presentation& p) {
  json::object o = RefJSON(p.ref);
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

// Each member of `o` whose key folds to `name`, in order: with repeated keys the last one counts.
template <class Fn>
bool ForKey(const json::object& o, std::string_view name, Fn fn) {
  for (const auto& kv : o) {
    if (base::ToLower(std::string_view(kv.key().data(), kv.key().size())) == name) {
      if (!fn(kv.value())) return false;
    }
  }
  return true;
}

bool ReadString(const json::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out.assign(v.get_string().data(), v.get_string().size());
  return true;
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
  bool ok =
      ForKey(*o, "pro_url", [&](const json::value& x) { return ReadString(x, s.pro_url); }) &&
      ForKey(*o, "server_url", [&](const json::value& x) { return ReadString(x, s.server_url); }) &&
      ForKey(*o, "church", [&](const json::value& x) { return ReadString(x, s.church); }) &&
      ForKey(*o, "token", [&](const json::value& x) { return ReadString(x, s.token); }) &&
      ForKey(*o, "has_token",
             [&](const json::value& x) {
               if (x.is_null()) return true;
               if (!x.is_bool()) return false;
               s.has_token = x.get_bool();
               return true;
             }) &&
      ForKey(*o, "selection", [&](const json::value& x) {
        if (x.is_null()) return true;
        const json::object* sel = x.if_object();
        if (!sel) return false;
        return ForKey(*sel, "presentation_uuid",
                      [&](const json::value& y) {
                        return ReadString(y, s.selection.presentation_uuid);
                      }) &&
               ForKey(*sel, "end_index", [&](const json::value& y) {
                 if (y.is_null()) return true;
                 if (y.is_int64()) {
                   s.selection.end_index = y.get_int64();
                   return true;
                 }
                 return false;
               });
      });
  if (!ok) return invalid;
  return s;
}

}  // namespace control
