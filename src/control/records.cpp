/*
 * Writes the manager's and browser's records as JSON for the app and reads the settings it sends
 * back. The larger records are put together from the smaller ones: a status nests its connections,
 * settings, health and summary through their own overloads. Absent measurements stay in the object
 * as null, while an empty token or connection error drops its key. Decoding is all or nothing and
 * checks only form and types; addresses and church are judged later by SetSettings.
 */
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
  // The manager hands over settings with an empty token for the status, so the key does not appear
  // there and has_token tells the app whether one is held.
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

namespace {

// Null keeps "not measured" apart from 0, which is a real level at full scale.
json::value orNull(const std::optional<std::int64_t>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

json::value ToJSON(const AudioHealth& h) {
  json::object o;
  o["state"] = h.state;
  o["since"] = base::FormatRFC3339(h.since);
  o["advice"] = h.advice;
  o["peak_dbfs"] = orNull(h.peak_dbfs);
  o["rms_dbfs"] = orNull(h.rms_dbfs);
  o["rms_3s_dbfs"] = orNull(h.rms_3s_dbfs);
  o["clipped_chunks_last_minute"] = h.clipped_chunks_last_minute;
  o["chunks_sent"] = h.chunks_sent;
  o["chunks_dropped"] = h.chunks_dropped;
  o["seconds_sent"] = h.seconds_sent;
  return o;
}

json::value ToJSON(const RunSummary& r) {
  json::object o;
  o["started_at"] = base::FormatRFC3339(r.started_at);
  o["ran_seconds"] = r.ran_seconds;
  o["slides_sent"] = r.slides_sent;
  o["audio_chunks_produced"] = r.audio_chunks_produced;
  o["audio_chunks_sent"] = r.audio_chunks_sent;
  o["audio_produced_seconds"] = r.audio_produced_seconds;
  o["audio_sent_seconds"] = r.audio_sent_seconds;
  o["audio_sent_percent"] = r.audio_sent_percent;
  o["gaps"] = r.gaps;
  o["longest_gap_ms"] = r.longest_gap_ms;
  o["reconnections"] = json::object{{"server", r.server_reconnections},
                                    {"propresenter", r.propresenter_reconnections}};
  json::object states;
  // Index i here and in summaryOf means the same state, so both must walk audio::kTroubles in its
  // own order. States that never occurred are written with 0.
  for (std::size_t i = 0; i < std::size(audio::kTroubles); ++i) {
    states[audio::StateName(audio::kTroubles[i])] = r.audio_state_seconds[i];
  }
  o["audio_state_seconds"] = std::move(states);
  o["service_ended_at"] =
      r.service_ended_at ? json::value(base::FormatRFC3339(*r.service_ended_at)) : nullptr;
  return o;
}

}  // namespace

json::value ToJSON(const Status& s) {
  json::object o;
  o["running"] = s.running;
  o["propresenter"] = ToJSON(s.propresenter);
  o["server"] = ToJSON(s.server);
  o["audio_flowing"] = s.audio_flowing;
  // The slide is a shared pointer that is null until a run reports one, so it must be tested
  // before it is followed.
  o["slide"] = s.slide ? events::ToJSON(*s.slide) : json::value(nullptr);
  o["slides_sent"] = s.slides_sent;
  o["ended"] = s.ended;
  o["settings"] = ToJSON(s.settings);
  o["audio_health"] = s.audio_health ? ToJSON(*s.audio_health) : json::value(nullptr);
  o["summary"] = s.summary ? ToJSON(*s.summary) : json::value(nullptr);
  return o;
}

json::value ToJSON(const Levels& l) {
  json::array levels;
  for (const ChunkLevel& c : l.levels) {
    levels.push_back(json::object{
        {"seq", c.seq}, {"peak", c.peak_dbfs}, {"rms", c.rms_dbfs}, {"clip", c.clipped}});
  }
  // A null state tells the meter that there is no audio health to show; the level list is then an
  // empty array.
  return json::object{{"state", l.state ? json::value(*l.state) : json::value(nullptr)},
                      {"advice", l.advice},
                      {"levels", std::move(levels)}};
}

namespace {

// Returns an object, not a value, so that callers can add their own members to the uuid and name.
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
    // A library without presentations still gets the key, with an empty array.
    o["presentations"] = std::move(pres);
    out.push_back(std::move(o));
  }
  return out;
}

json::value ToJSON(const Presentation& p) {
  json::object o = refJSON(p.ref);
  json::array slides;
  for (const auto& s : p.slides) {
    // "sent" is written beside "enabled" because they are separate answers: one about the slide,
    // the other about what the bridge would do with it.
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
  // Given {"Church":"a","church":"b"}, `fn` runs twice with the key "church", and the field ends
  // as "b". Folding into one object instead would hide a first value of the wrong type.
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
  // Bytes that are not valid UTF-8 inside a string do not fail the parse.
  opts.allow_invalid_utf8 = true;
  json::stream_parser p({}, opts);
  boost::system::error_code ec;
  // Stops at the end of the first complete value, so "{} x" reads as an empty object.
  p.write_some(body.data(), body.size(), ec);
  // A bare number could still go on, so the parser has to be told that the input is over. The same
  // call turns a cut-off body such as {"church": into an error.
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) return invalid;
  const json::value v = p.release();

  Settings s;
  // Null gives the defaults. SetSettings then empties the addresses and church but keeps the held
  // token.
  if (v.is_null()) return s;
  const json::object* o = v.if_object();
  if (!o) return invalid;
  // Gathers the error over all the calls below, so it is looked at once, at the end.
  base::JsonFields f;
  // Each pass sees a single member, so the calls for the other names find nothing and must leave
  // their fields as they are.
  eachFolded(*o, [&](const json::object& m) {
    f.String(m, "pro_url", s.pro_url, "");
    f.String(m, "server_url", s.server_url, "");
    f.String(m, "church", s.church, "");
    f.String(m, "token", s.token, "");
    // Read so that a wrong type is refused; SetSettings overwrites the value.
    f.Bool(m, "has_token", s.has_token, "");
    if (const json::object* sel = f.Object(m, "selection", "")) {
      // Repeated "selection" objects merge, since the fields are not reset between them: one with
      // only end_index followed by one with only presentation_uuid sets both.
      eachFolded(*sel, [&](const json::object& n) {
        f.String(n, "presentation_uuid", s.selection.presentation_uuid, "selection");
        f.Int(n, "end_index", s.selection.end_index, "selection");
      });
    }
  });
  // Fields filled before the error was met are thrown away with `s`, so the caller does not get
  // half a record.
  if (f.err) return invalid;
  return s;
}

}  // namespace control
