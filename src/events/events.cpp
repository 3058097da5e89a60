#include "events/events.hpp"

#include <boost/json/parse.hpp>

#include "base/wire_json.hpp"

namespace events {

namespace json = boost::json;

json::value ToJSON(const Extras& e) {
  json::object o;
  for (const auto& [k, v] : e) o[k] = v;
  return o;
}

json::value ToJSON(const Slide& s) {
  json::object o;
  o["id"] = s.id;
  o["index"] = s.index;
  o["text"] = s.text;
  o["presentation"] = s.presentation;
  o["extras"] = ToJSON(s.extras);
  o["at"] = base::FormatRFC3339(s.at);
  if (!s.lang.empty()) o["lang"] = s.lang;
  return o;
}

json::value ToJSON(const ServiceEnded& e) { return json::object{{"at", base::FormatRFC3339(e.at)}}; }

Envelope Wrap(std::string type, json::value data) { return Envelope{std::move(type), std::move(data)}; }

std::string Encode(const Envelope& e) {
  json::object o;
  o["type"] = e.type;
  o["data"] = e.data;
  return base::WireJSON(o);
}

base::Result<Envelope> Decode(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::Errorf("decode envelope: {}", ec.message());
  const json::object* o = v.if_object();
  if (!o) return base::Error::New("decode envelope: not an object");
  Envelope e;
  if (const json::value* t = o->if_contains("type")) {
    if (const json::string* s = t->if_string()) {
      e.type = std::string(*s);
    } else if (!t->is_null()) {
      return base::Error::New("decode envelope: type is not a string");
    }
  }
  if (const json::value* d = o->if_contains("data")) e.data = *d;
  return e;
}

}  // namespace events
