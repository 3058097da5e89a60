#include "propresenter/items.hpp"

#include <algorithm>

#include <boost/json/serialize.hpp>

#include "base/json_fields.hpp"

namespace propresenter {

namespace json = boost::json;

namespace {

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `text` holds `item` as a whole name: "status/layers" in "/v1/status/layers" or in
// "URL: status/layers. Error: 404", but not in "status/layers_x" or "xstatus/layers".
bool Mentions(std::string_view text, std::string_view item) {
  for (auto at = text.find(item); at != std::string_view::npos; at = text.find(item, at + 1)) {
    const auto end = at + item.size();
    const bool starts = at == 0 || !NameChar(text[at - 1]);
    const bool ends = end == text.size() || (!NameChar(text[end]) && text[end] != '/');
    if (starts && ends) return true;
  }
  return false;
}

// Whether any string of `v`, member names included, mentions `item`.
bool Names(const json::value& v, std::string_view item) {
  switch (v.kind()) {
    case json::kind::string:
      return Mentions(v.get_string(), item);
    case json::kind::array:
      return std::any_of(v.get_array().begin(), v.get_array().end(),
                         [&](const json::value& e) { return Names(e, item); });
    case json::kind::object:
      return std::any_of(v.get_object().begin(), v.get_object().end(),
                         [&](const json::key_value_pair& m) {
                           return Mentions(m.key(), item) || Names(m.value(), item);
                         });
    default:
      return false;
  }
}

}  // namespace

std::string UpdatesBody(const Items& items) {
  json::array names;
  for (const auto item : items) names.emplace_back(item);
  return json::serialize(names);
}

std::optional<Fallback> AfterRefusal(const Items& asked, int status, std::string_view body) {
  if (status < 400 || status > 499) return std::nullopt;
  const auto parsed = base::ParseJSON(body);
  Fallback f;
  for (const auto item : asked) {
    const bool named = parsed && Names(*parsed, item);
    // Nothing follows the slides without status/slide: its refusal is an error.
    if (item != kSlideItem && (item == kHeartbeatItem || named)) {
      f.dropped.push_back(item);
    } else {
      f.next.push_back(item);
    }
  }
  if (f.dropped.empty()) {
    f.next = {kSlideItem};
    for (const auto item : asked) {
      if (item != kSlideItem) f.dropped.push_back(item);
    }
  }
  if (f.dropped.empty()) return std::nullopt;
  return f;
}

}  // namespace propresenter
