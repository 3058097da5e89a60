/*
 * Reads the JSON content file into a Content and checks that it is consistent. LoadContent parses
 * the text and hands the root to DecodeContent, which walks libraries, presentations, groups and
 * slides, then playlists. One Fields object collects errors during that walk, and the checks
 * across presentations and playlists run only if it noted none. FindPresentation then searches the
 * finished Content.
 */
#include "content.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "base/json_fields.hpp"
#include "base/text.hpp"

namespace simulator {

namespace json = boost::json;

namespace {

// base::JsonFields with the content file's own rules: required members, and arrays of objects.
struct Fields : base::JsonFields {
  // Only an absent or null member counts as missing; an empty string is not reported as such.
  std::string Required(const json::object& o, const char* key, const std::string& where) {
    std::string out;
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) {
      Missing(where, key);
    } else {
      String(o, key, out, where.c_str());
    }
    return out;
  }
  std::string Optional(const json::object& o, const char* key, const std::string& where) {
    std::string out;
    String(o, key, out, where.c_str());
    return out;
  }
  // Element `i` of `a` as an object; nullptr (noted) when it is not one.
  const json::object* Element(const json::array& a, std::size_t i, const std::string& where,
                              const char* key) {
    if (const json::object* o = a[i].if_object()) return o;
    Mismatch(a[i], where.c_str(), fmt::format("{}[{}]", key, i).c_str(), "object");
    return nullptr;
  }
  // Keeps an error noted earlier. The path is joined with a dot only below the top level:
  // "libraries[0].uuid is missing", but "libraries is missing".
  void Missing(const std::string& where, const char* key) {
    if (!err) err = base::Errorf("{}{}{} is missing", where, where.empty() ? "" : ".", key);
  }
};

}  // namespace

base::Result<Content> DecodeContent(const json::value& root) {
  Fields f;
  Content c;
  const json::object* top = root.if_object();
  if (!top) return base::Error::New("the file must be an object");
  const json::array* libs = f.Array(*top, "libraries", "");
  // A null array with no error noted is taken as a missing member. Playlists get no such check
  // further down, so a file may leave them out.
  if (!libs && !f.err) f.Missing("", "libraries");
  for (std::size_t li = 0; libs && li < libs->size(); ++li) {
    const json::object* lo = f.Element(*libs, li, "", "libraries");
    if (!lo) continue;
    const std::string lw = fmt::format("libraries[{}]", li);
    // Braced initialisers are evaluated left to right, so if both members are absent the uuid is
    // the one reported.
    LibraryDef lib{f.Required(*lo, "uuid", lw), f.Required(*lo, "name", lw), {}};
    const json::array* pres = f.Array(*lo, "presentations", lw.c_str());
    for (std::size_t pi = 0; pres && pi < pres->size(); ++pi) {
      const json::object* po = f.Element(*pres, pi, lw, "presentations");
      if (!po) continue;
      const std::string pw = fmt::format("{}.presentations[{}]", lw, pi);
      PresentationDef p{f.Required(*po, "uuid", pw), f.Required(*po, "name", pw), {}};
      // Counts slides through the whole presentation, not per group, so that generated uuids
      // differ between groups.
      std::size_t index = 0;
      const json::array* groups = f.Array(*po, "groups", pw.c_str());
      for (std::size_t gi = 0; groups && gi < groups->size(); ++gi) {
        const json::object* go = f.Element(*groups, gi, pw, "groups");
        if (!go) continue;
        const std::string gw = fmt::format("{}.groups[{}]", pw, gi);
        GroupDef g{f.Optional(*go, "name", gw), {}};
        const json::array* slides = f.Array(*go, "slides", gw.c_str());
        for (std::size_t si = 0; slides && si < slides->size(); ++si, ++index) {
          const json::object* so = f.Element(*slides, si, gw, "slides");
          if (!so) continue;
          const std::string sw = fmt::format("{}.slides[{}]", gw, si);
          SlideDef s{f.Optional(*so, "uuid", sw), f.Optional(*so, "text", sw),
                     f.Optional(*so, "notes", sw)};
          f.Bool(*so, "enabled", s.enabled, sw.c_str());
          // The number is the slide's position, counting slides that bring their own uuid. In
          // presentation "p1" with two slides in the first group, the second group's first slide
          // becomes "p1-2". Inserting a slide earlier shifts the generated uuids after it.
          if (s.uuid.empty()) s.uuid = fmt::format("{}-{}", p.uuid, index);
          g.slides.push_back(std::move(s));
        }
        p.groups.push_back(std::move(g));
      }
      lib.presentations.push_back(std::move(p));
    }
    c.libraries.push_back(std::move(lib));
  }
  const json::array* lists = f.Array(*top, "playlists", "");
  for (std::size_t i = 0; lists && i < lists->size(); ++i) {
    const json::object* o = f.Element(*lists, i, "", "playlists");
    if (!o) continue;
    const std::string w = fmt::format("playlists[{}]", i);
    PlaylistDef pl{f.Required(*o, "uuid", w), f.Required(*o, "name", w), {}};
    const json::array* items = f.Array(*o, "presentations", w.c_str());
    for (std::size_t k = 0; items && k < items->size(); ++k) {
      if (const json::string* uuid = (*items)[k].if_string()) {
        pl.presentations.emplace_back(*uuid);
      } else {
        f.Mismatch((*items)[k], w.c_str(), fmt::format("presentations[{}]", k).c_str(), "string");
      }
    }
    c.playlists.push_back(std::move(pl));
  }
  // Elements that failed were skipped above, so c may have gaps; returning here keeps it from the
  // caller.
  if (f.err) return f.err;

  // Spans all libraries, so the same uuid in two different libraries is refused too.
  std::vector<std::string> seen;
  for (const auto& lib : c.libraries) {
    for (const auto& p : lib.presentations) {
      if (std::find(seen.begin(), seen.end(), p.uuid) != seen.end()) {
        return base::Errorf("presentation uuid {} is used twice", base::Quote(p.uuid));
      }
      seen.push_back(p.uuid);
    }
  }
  if (seen.empty()) return base::Error::New("no presentation in any library");
  // Needs the full list of uuids, hence the separate pass. Playlists match by uuid only; a
  // presentation's name is not accepted here.
  for (const auto& pl : c.playlists) {
    for (const auto& uuid : pl.presentations) {
      if (std::find(seen.begin(), seen.end(), uuid) == seen.end()) {
        return base::Errorf("playlist {} lists {}, which no library holds", base::Quote(pl.name),
                            base::Quote(uuid));
      }
    }
  }
  return c;
}

base::Result<Content> LoadContent(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Error::Wrap(fmt::format("open {}: ", path), base::FromErrno(errno));
  std::stringstream text;
  text << f.rdbuf();
  boost::system::error_code ec;
  const json::value root = json::parse(text.str(), ec);
  if (ec) return base::Errorf("{}: {}", path, ec.message());
  auto c = DecodeContent(root);
  if (!c) return base::Error::Wrap(path + ": ", c.error());
  return c;
}

// Returns the first match in file order by uuid or name, so an earlier presentation named "x" wins
// over a later one whose uuid is "x". An empty id picks the first presentation of all; null means
// no match. The pointer refers into c and is valid only while c lives and its vectors are
// unchanged.
const PresentationDef* FindPresentation(const Content& c, const std::string& id) {
  for (const auto& lib : c.libraries) {
    for (const auto& p : lib.presentations) {
      if (id.empty() || p.uuid == id || p.name == id) return &p;
    }
  }
  return nullptr;
}

}  // namespace simulator
