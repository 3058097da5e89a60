#include "routes.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

namespace simulator {

namespace json = boost::json;

namespace {

standins::ProAnswer Json(const json::value& v) {
  return standins::ProAnswer{200, "application/json", json::serialize(v),
                             standins::ProAnswer::Send::kWhole};
}

standins::ProAnswer NotFound(std::string what) {
  return standins::ProAnswer{404, "text/plain", std::move(what), standins::ProAnswer::Send::kWhole};
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() < 10 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ProPresenter takes a library or playlist by uuid, by name or by index, in that order.
template <class T>
const T* Find(const std::vector<T>& items, std::string_view id) {
  for (const auto& i : items) {
    if (i.uuid == id) return &i;
  }
  for (const auto& i : items) {
    if (i.name == id) return &i;
  }
  if (AllDigits(id)) {
    const std::size_t n = std::stoul(std::string(id));
    if (n < items.size()) return &items[n];
  }
  return nullptr;
}

standins::ProAnswer Version() {
  json::object v;
  v["name"] = "pro-simulator";
  v["platform"] = "mac";
  v["os_version"] = "14.5.0";
  v["host_description"] = "pro-simulator, a ProPresenter stand-in for rehearsals";
  v["api_version"] = "v1";
  return Json(v);
}

standins::ProAnswer Libraries(const Content& c) {
  json::array libs;
  for (std::size_t i = 0; i < c.libraries.size(); ++i) {
    libs.push_back(Ref(c.libraries[i].uuid, c.libraries[i].name, i));
  }
  return Json(libs);
}

standins::ProAnswer Library(const Content& c, const std::string& id) {
  const LibraryDef* lib = Find(c.libraries, id);
  if (!lib) return NotFound("no such library");
  json::array items;
  for (std::size_t i = 0; i < lib->presentations.size(); ++i) {
    items.push_back(Ref(lib->presentations[i].uuid, lib->presentations[i].name, i));
  }
  json::object o;
  o["update_type"] = "all";
  o["items"] = std::move(items);
  return Json(o);
}

standins::ProAnswer Presentation(const Content& c, const std::string& uuid) {
  for (const auto& lib : c.libraries) {
    for (std::size_t i = 0; i < lib.presentations.size(); ++i) {
      const PresentationDef& p = lib.presentations[i];
      if (p.uuid != uuid) continue;
      json::array groups;
      for (const auto& g : p.groups) {
        json::array slides;
        for (const auto& s : g.slides) {
          json::object so;
          so["enabled"] = s.enabled;
          so["notes"] = s.notes;
          so["text"] = s.text;
          so["label"] = "";
          slides.push_back(std::move(so));
        }
        json::object go;
        go["name"] = g.name;
        go["slides"] = std::move(slides);
        groups.push_back(std::move(go));
      }
      json::object po;
      po["id"] = Ref(p.uuid, p.name, i);
      po["groups"] = std::move(groups);
      po["has_timeline"] = false;
      po["destination"] = "presentation";
      json::object o;
      o["presentation"] = std::move(po);
      return Json(o);
    }
  }
  return NotFound("no such presentation");
}

standins::ProAnswer Playlists(const Content& c) {
  json::array lists;
  for (std::size_t i = 0; i < c.playlists.size(); ++i) {
    json::object o;
    o["id"] = Ref(c.playlists[i].uuid, c.playlists[i].name, i);
    o["field_type"] = "playlist";
    o["children"] = nullptr;
    lists.push_back(std::move(o));
  }
  return Json(lists);
}

standins::ProAnswer Playlist(const Content& c, const std::string& id) {
  const PlaylistDef* pl = Find(c.playlists, id);
  if (!pl) return NotFound("no such playlist");
  const std::size_t index = static_cast<std::size_t>(pl - c.playlists.data());
  json::array items;
  for (std::size_t k = 0; k < pl->presentations.size(); ++k) {
    std::string name;
    for (const auto& lib : c.libraries) {
      for (const auto& p : lib.presentations) {
        if (p.uuid == pl->presentations[k]) name = p.name;
      }
    }
    json::object info;
    info["presentation_uuid"] = pl->presentations[k];
    info["arrangement_name"] = "";
    json::object item;
    item["id"] = Ref(pl->presentations[k], name, k);
    item["type"] = "presentation";
    item["is_hidden"] = false;
    item["is_pco"] = false;
    item["presentation_info"] = std::move(info);
    items.push_back(std::move(item));
  }
  json::object o;
  o["id"] = Ref(pl->uuid, pl->name, index);
  o["items"] = std::move(items);
  return Json(o);
}

}  // namespace

std::optional<standins::ProAnswer> Answer(Simulator& sim, const std::string& method,
                                          const std::string& target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  std::vector<std::string> seg;
  for (auto s : parsed->segments()) seg.push_back(s);
  const auto is = [&](std::initializer_list<std::string_view> want) {
    return seg.size() == want.size() && std::equal(want.begin(), want.end(), seg.begin());
  };
  // /v1/<kind>/<id>
  const auto one = [&](std::string_view kind) {
    return seg.size() == 3 && seg[0] == "v1" && seg[1] == kind;
  };

  // The status items and the update stream are the server's own.
  if (method != "GET") return std::nullopt;
  if (is({"version"})) return Version();
  if (is({"v1", "libraries"})) return Libraries(sim.content());
  if (one("library")) return Library(sim.content(), seg[2]);
  if (is({"v1", "presentation", "slide_index"})) return std::nullopt;
  if (one("presentation")) return Presentation(sim.content(), seg[2]);
  if (is({"v1", "playlists"})) return Playlists(sim.content());
  if (one("playlist")) return Playlist(sim.content(), seg[2]);
  return std::nullopt;
}

}  // namespace simulator
