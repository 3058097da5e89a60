/*
 * Turns event records into JSON and carries them in a typed envelope. A payload goes through
 * ToJSON, then Wrap, then Encode to become wire text. Decode reverses only the last step: it
 * checks the envelope and leaves `data` as plain JSON, its shape unchecked.
 */
#include "events/events.hpp"

#include "base/json_fields.hpp"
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

json::value ToJSON(const ServiceEnded& e) {
  return json::object{{"at", base::FormatRFC3339(e.at)}};
}

Envelope Wrap(std::string type, json::value data) {
  return Envelope{std::move(type), std::move(data)};
}

std::string Encode(const Envelope& e) {
  json::object o;
  o["type"] = e.type;
  o["data"] = e.data;
  return base::WireJSON(o);
}

base::Result<Envelope> Decode(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v) return base::Error::Wrap("decode envelope: ", v.error());
  // `o` points into `v`, so `v` must live until the fields are copied out.
  const json::object* o = v->if_object();
  if (!o)
    return base::Errorf("decode envelope: want an object, got {}", base::JsonFields::KindName(*v));
  Envelope e;
  base::JsonFields d;
  d.String(*o, "type", e.type, "");
  if (d.err) return base::Error::Wrap("decode envelope: ", d.err);
  // Without "data" the envelope keeps a JSON null, which is not an error.
  if (const json::value* data = o->if_contains("data")) e.data = *data;
  return e;
}

}  // namespace events
