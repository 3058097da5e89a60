// A stand-in for ProPresenter's network API on 127.0.0.1, for rehearsing with the bridge (or
// browsing libraries from an app) without ProPresenter at hand. It shows the slides of one
// presentation from a content file and prints each change. Slides advance on a timer (--every),
// on a key press when standard input is a terminal (space or n next, p previous, b blank the
// output, c clear the slide, s show it again, q quit), or on a line of standard input otherwise
// ("next", "prev", "blank", "clear", "show", "quit").
//
//   pro-simulator [--port 50001] [--file demo/sermon.json] [--every 4s] [--loop]
//                 [--presentation UUID]
//
// The content file is JSON:
//
//   {"libraries": [
//      {"uuid": "L1", "name": "Sermons",
//       "presentations": [
//         {"uuid": "P1", "name": "Living Water",
//          "groups": [
//            {"name": "Welcome",
//             "slides": [{"text": "Living Water", "notes": "@verse: John 4:10"},
//                        {"text": "Offering", "notes": "", "enabled": false}]}]}]}],
//    "playlists": [{"uuid": "PL1", "name": "Sunday", "presentations": ["P1"]}]}
//
// Libraries, presentations and playlists need a uuid and a name; presentation uuids are unique.
// A slide's text and notes default to "", enabled to true, and its uuid to the presentation's
// uuid, "-" and the slide's index. "playlists" may be left out. Disabled slides are skipped when
// advancing, as ProPresenter does.

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "standins/propresenter_server.hpp"
#include "stream/stdin_stream.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// The bridge takes a stream without a record for 10 s as dead; a quiet presentation must not look
// like one.
constexpr base::Duration kKeepAlive = 5s;

// The prefix is part of what the demo matches ("pro-simulator: listening on ", "pro-simulator:
// showing #", "pro-simulator: stopped"), and the flush in std::endl lets it see each line at once.
void Print(const std::string& line) {
  std::cout << "pro-simulator: " << line << std::endl;
}

// Once Decode has read a slide, its uuid is filled in even when the file gives none.
struct SlideDef {
  std::string uuid, text, notes;
  bool enabled = true;
};
struct GroupDef {
  std::string name;
  std::vector<SlideDef> slides;
};
struct PresentationDef {
  std::string uuid, name;
  std::vector<GroupDef> groups;
};
struct LibraryDef {
  std::string uuid, name;
  std::vector<PresentationDef> presentations;
};
struct PlaylistDef {
  std::string uuid, name;
  std::vector<std::string> presentations;  // uuids
};
// Owns everything read from the file. The simulator keeps pointers to presentations and slides
// inside it, so its vectors must not grow or shrink after the simulator's constructor has run.
struct Content {
  std::vector<LibraryDef> libraries;
  std::vector<PlaylistDef> playlists;
};

// Reads members of the content file, keeping the first problem with the place it was found.
class Decoder {
 public:
  // The pointer leads into `v` and is good only as long as the parsed file is. Null means that the
  // problem has been recorded and the caller should skip this item.
  const json::object* Object(const json::value& v, const std::string& where) {
    if (v.is_object()) return &v.as_object();
    Fail(fmt::format("{} must be an object", where));
    return nullptr;
  }
  // Null stands for missing, JSON null and the wrong type alike. A missing array is a problem only
  // when `required`, while a wrong type is one in either case; callers treat null as an empty
  // list.
  const json::array* Array(const json::object& o, const char* key, const std::string& where,
                           bool required) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) {
      if (required) Fail(fmt::format("{} is missing", Place(where, key)));
      return nullptr;
    }
    if (v->is_array()) return &v->as_array();
    Fail(fmt::format("{} must be an array", Place(where, key)));
    return nullptr;
  }
  // JSON null counts as missing. An empty string passes even when `required`, and a wrong type is
  // a problem even when the member is optional.
  std::string String(const json::object& o, const char* key, const std::string& where,
                     bool required) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) {
      if (required) Fail(fmt::format("{} is missing", Place(where, key)));
      return "";
    }
    if (v->is_string()) return std::string(v->as_string());
    Fail(fmt::format("{} must be a string", Place(where, key)));
    return "";
  }
  bool Bool(const json::object& o, const char* key, const std::string& where, bool fallback) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return fallback;
    if (v->is_bool()) return v->as_bool();
    Fail(fmt::format("{} must be true or false", Place(where, key)));
    return fallback;
  }
  // The first problem wins, so decoding can carry on after it with empty values and still report
  // the earliest cause.
  void Fail(std::string message) {
    if (!err) err = base::Error::New(std::move(message));
  }

  base::Error err;

 private:
  // "libraries[0]" and "uuid" give "libraries[0].uuid"; an empty `where` is the top of the file
  // and gives the bare key.
  static std::string Place(const std::string& where, const char* key) {
    return where.empty() ? key : where + "." + key;
  }
};

// Works in two passes: the first copies the JSON into Content and lets the decoder note problems,
// the second checks how uuids relate, and runs only when the first found nothing wrong.
base::Result<Content> Decode(const json::value& root) {
  Decoder d;
  Content c;
  const json::object* top = d.Object(root, "the file");
  if (!top) return d.err;
  if (const json::array* libs = d.Array(*top, "libraries", "", true)) {
    for (std::size_t li = 0; li < libs->size(); ++li) {
      const std::string lw = fmt::format("libraries[{}]", li);
      const json::object* lo = d.Object((*libs)[li], lw);
      // The problem is already noted and fails the whole file after the loops, so skipping the
      // item loses nothing. The same goes for the other skips below.
      if (!lo) continue;
      // Braces evaluate their members from left to right, so when both are missing the uuid is the
      // one reported.
      LibraryDef lib{d.String(*lo, "uuid", lw, true), d.String(*lo, "name", lw, true), {}};
      const json::array* pres = d.Array(*lo, "presentations", lw, false);
      for (std::size_t pi = 0; pres && pi < pres->size(); ++pi) {
        const std::string pw = fmt::format("{}.presentations[{}]", lw, pi);
        const json::object* po = d.Object((*pres)[pi], pw);
        if (!po) continue;
        PresentationDef p{d.String(*po, "uuid", pw, true), d.String(*po, "name", pw, true), {}};
        // Counts slides across all groups of the presentation, not within one. With two slides in
        // the first group, the first slide of the second group has index 2 and, in presentation
        // P1, the default uuid "P1-2".
        std::size_t index = 0;
        const json::array* groups = d.Array(*po, "groups", pw, false);
        for (std::size_t gi = 0; groups && gi < groups->size(); ++gi) {
          const std::string gw = fmt::format("{}.groups[{}]", pw, gi);
          const json::object* go = d.Object((*groups)[gi], gw);
          if (!go) continue;
          GroupDef g{d.String(*go, "name", gw, false), {}};
          const json::array* slides = d.Array(*go, "slides", gw, false);
          // `index` moves on in the loop header, so it also counts a slide that is skipped by
          // continue.
          for (std::size_t si = 0; slides && si < slides->size(); ++si, ++index) {
            const std::string sw = fmt::format("{}.slides[{}]", gw, si);
            const json::object* so = d.Object((*slides)[si], sw);
            if (!so) continue;
            SlideDef s{d.String(*so, "uuid", sw, false), d.String(*so, "text", sw, false),
                       d.String(*so, "notes", sw, false), d.Bool(*so, "enabled", sw, true)};
            if (s.uuid.empty()) s.uuid = fmt::format("{}-{}", p.uuid, index);
            g.slides.push_back(std::move(s));
          }
          p.groups.push_back(std::move(g));
        }
        lib.presentations.push_back(std::move(p));
      }
      c.libraries.push_back(std::move(lib));
    }
  }
  if (const json::array* lists = d.Array(*top, "playlists", "", false)) {
    for (std::size_t i = 0; i < lists->size(); ++i) {
      const std::string w = fmt::format("playlists[{}]", i);
      const json::object* o = d.Object((*lists)[i], w);
      if (!o) continue;
      PlaylistDef pl{d.String(*o, "uuid", w, true), d.String(*o, "name", w, true), {}};
      const json::array* items = d.Array(*o, "presentations", w, false);
      for (std::size_t k = 0; items && k < items->size(); ++k) {
        if (!(*items)[k].is_string()) {
          d.Fail(fmt::format("{}.presentations[{}] must be a presentation uuid", w, k));
          continue;
        }
        pl.presentations.emplace_back((*items)[k].as_string());
      }
      c.playlists.push_back(std::move(pl));
    }
  }
  // Must come before the uuid checks: a missing uuid was read as "", and two of those would be
  // reported as a duplicate instead of as missing.
  if (d.err) return d.err;

  // Spans all libraries, because a presentation is later looked up by its uuid alone, without
  // naming a library.
  std::vector<std::string> seen;
  for (const auto& lib : c.libraries) {
    for (const auto& p : lib.presentations) {
      if (std::find(seen.begin(), seen.end(), p.uuid) != seen.end()) {
        return base::Errorf("presentation uuid {} is used twice", base::Quote(p.uuid));
      }
      seen.push_back(p.uuid);
    }
  }
  // With no presentation there would be nothing to show; an empty library is fine as long as
  // another one holds something.
  if (seen.empty()) return base::Error::New("no presentation in any library");
  for (const auto& pl : c.playlists) {
    for (const auto& uuid : pl.presentations) {
      // Possible only now that all libraries are read. Playlist relies on this check when it looks
      // up the name of each entry.
      if (std::find(seen.begin(), seen.end(), uuid) == seen.end()) {
        return base::Errorf("playlist {} lists {}, which no library holds", base::Quote(pl.name),
                            base::Quote(uuid));
      }
    }
  }
  return c;
}

// Every failure, whether in opening, parsing or decoding, comes back with the path in its message,
// since main prints it as it is.
base::Result<Content> Load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Error::Wrap(fmt::format("open {}: ", path), base::FromErrno(errno));
  std::stringstream text;
  text << f.rdbuf();
  boost::system::error_code ec;
  const json::value root = json::parse(text.str(), ec);
  if (ec) return base::Errorf("{}: {}", path, ec.message());
  auto c = Decode(root);
  if (!c) return base::Error::Wrap(path + ": ", c.error());
  return c;
}

// At most nine digits, so the largest value is 999999999, which std::stoul can convert without
// overflow; the empty string is no number.
bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() < 10 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ProPresenter takes a library or playlist by uuid, by name or by index, in that order.
template <class T>
const T* Find(const std::vector<T>& items, std::string_view id) {
  // Each pass covers the whole list before the next begins, so a uuid match further down beats a
  // name match near the top.
  for (const auto& i : items) {
    if (i.uuid == id) return &i;
  }
  for (const auto& i : items) {
    if (i.name == id) return &i;
  }
  // Counted from 0: "1" is the second item, unless some item has "1" as its uuid or name. A number
  // past the end finds nothing.
  if (AllDigits(id)) {
    const std::size_t n = std::stoul(std::string(id));
    if (n < items.size()) return &items[n];
  }
  return nullptr;
}

json::object Ref(const std::string& uuid, const std::string& name, std::size_t index) {
  json::object o;
  o["uuid"] = uuid;
  o["name"] = name;
  o["index"] = index;
  return o;
}

fakes::ProAnswer Json(const json::value& v) {
  return fakes::ProAnswer{200, "application/json", json::serialize(v),
                          fakes::ProAnswer::Send::kWhole};
}

fakes::ProAnswer NotFound(std::string what) {
  return fakes::ProAnswer{404, "text/plain", std::move(what), fakes::ProAnswer::Send::kWhole};
}

// The three status items the update stream carries.
enum Item { kSlide, kIndex, kLayers, kItems };
// Indexed by Item, so the order here must match the enum's; kItems comes last in the enum and is
// the count.
constexpr std::array<std::string_view, kItems> kItemNames = {
    "status/slide", "presentation/slide_index", "status/layers"};

// "/v1/status/slide", "v1/status/slide" and "status/slide" all give kSlide. The slash has to go
// first, or the "v1/" behind it would not be at the start.
std::optional<Item> ItemNamed(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.starts_with("v1/")) name.remove_prefix(3);
  for (int i = 0; i < kItems; ++i) {
    if (kItemNames[i] == name) return static_cast<Item>(i);
  }
  return std::nullopt;
}

// Holds the state of the show: the position at_ and the switches blank_ and cleared_. Keys, typed
// commands and the timer change it and then call Publish, which pushes whatever differs from the
// last time; plain requests are answered from the same state through Value. It has no lock, so its
// methods belong on the thread that runs the io_context.
class Simulator {
 public:
  // Shows the presentation `shown_uuid`, which `content` holds.
  Simulator(const asio::any_io_executor& ex, fakes::ProPresenterServer& server, Content content,
            const std::string& shown_uuid, bool loop)
      : server_(server), bell_(ex), content_(std::move(content)), loop_(loop) {
    // Searches the member and not the parameter, which has been moved from, so that pres_ and the
    // slide pointers lead into storage this object owns.
    for (const auto& lib : content_.libraries) {
      for (std::size_t i = 0; i < lib.presentations.size(); ++i) {
        if (lib.presentations[i].uuid == shown_uuid) {
          pres_ = &lib.presentations[i];
          pres_index_ = i;
        }
      }
    }
    // Joins the groups into one list, disabled slides included, so at_ counts through the whole
    // presentation. pres_ is used unchecked here, which is why the shown uuid has to be in the
    // content.
    for (const auto& g : pres_->groups) {
      for (const auto& s : g.slides) slides_.push_back(&s);
    }
    // Until a client subscribes, all three items count as followed, under their plain names.
    for (std::size_t i = 0; i < kItems; ++i) subscribed_[i] = std::string(kItemNames[i]);
  }

  // Wakes the timer whenever someone moves by hand, so each slide gets its full time.
  base::Doorbell& moved() { return bell_; }
  const std::string& name() const { return pres_->name; }
  // With loop_ this stays true on the last slide, since Next then wraps round; without it the
  // timer has to wait there for a move by hand.
  bool can_advance() const { return !stopped_ && (loop_ || After(at_).has_value()); }
  std::function<void()> on_stop;

  // Relies on at least one enabled slide, which main checks beforehand; without one, After would
  // hand back an empty optional here.
  void Start() { Move(*After(-1)); }

  // With slides 0, 1 and 2 and slide 1 disabled, it goes from 0 to 2; from 2 it returns to 0 when
  // looping and otherwise stays, leaving a blank or cleared screen as it is. The timer passes
  // true: it gets no message at the end and need not wake itself.
  void Next(bool by_timer) {
    auto to = After(at_);
    if (!to && loop_) to = After(-1);
    if (!to) {
      if (!by_timer) Print("already at the last slide");
      return;
    }
    Move(*to);
    if (!by_timer) bell_.Ring();
  }
  // Stops at the first enabled slide, even when looping.
  void Prev() {
    auto to = Before(at_);
    if (!to) return Print("already at the first slide");
    Move(*to);
    bell_.Ring();
  }
  // Touches only the layer status: the current slide and its index are still reported, so Publish
  // sends a record for the layers alone.
  void Blank() {
    blank_ = true;
    Print("output blank (slide layer off)");
    Publish();
    bell_.Ring();
  }
  // Keeps at_, so Show brings the same slide back and Next carries on from it. Only the slide item
  // changes; index and layers stay as they were.
  void Clear() {
    cleared_ = true;
    Print("slide cleared (no current slide)");
    Publish();
    bell_.Ring();
  }
  // Undoes both Blank and Clear. On a slide already in view it prints the line again, but Publish
  // finds no difference and pushes nothing.
  void Show() {
    blank_ = cleared_ = false;
    PrintShown();
    Publish();
    bell_.Ring();
  }
  void Stop() {
    // A key, a typed command and a signal can all lead here; the flag lets the server stop and
    // on_stop run just once.
    if (stopped_) return;
    stopped_ = true;
    server_.Stop();
    Print("stopped");
    if (on_stop) on_stop();
  }

  void Key(char key) {
    // One read may hold more keys after a q; they must not move a show that has stopped.
    if (stopped_) return;
    switch (key) {
      case ' ':
      case 'n':
        return Next(false);
      case 'p':
        return Prev();
      case 'b':
        return Blank();
      case 'c':
        return Clear();
      case 's':
        return Show();
      case 'q':
        return Stop();
      case 'h':
      case '?':
        return Print(kKeys);
      default:
        return;  // arrow keys and the like arrive as several bytes; ignore them quietly
    }
  }

  void Command(std::string_view line) {
    line = base::TrimSpace(line);
    // Blank lines are ignored, and so is the empty remainder that ReadInput passes on when the
    // input ends.
    if (stopped_ || line.empty()) return;
    if (line == "next") return Next(false);
    if (line == "prev") return Prev();
    if (line == "blank") return Blank();
    if (line == "clear") return Clear();
    if (line == "show") return Show();
    if (line == "quit") return Stop();
    Print(fmt::format("unknown command {}; use next, prev, blank, clear, show or quit",
                      base::Quote(line)));
  }

  // Repeats one item the bridge follows, so a still screen keeps the stream alive.
  void KeepAlive() {
    // Sends the first followed item in enum order and stops there, since one record is enough. It
    // goes round the comparison in Publish on purpose, as the value has usually not changed; with
    // nothing followed it sends nothing.
    for (int i = 0; i < kItems; ++i) {
      if (!subscribed_[i].empty()) return PushItem(static_cast<Item>(i));
    }
  }

  // Called for every request through the server's handler. An empty result leaves the request to
  // the server, which is how a subscription gets its stream.
  std::optional<fakes::ProAnswer> Answer(const std::string& method, const std::string& target,
                                         const std::string& body) {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return std::nullopt;
    std::vector<std::string> seg;
    // The segments come percent-decoded and without the query, so a library named "My Songs" is
    // found under /v1/library/My%20Songs.
    for (auto s : parsed->segments()) seg.push_back(s);
    const auto is = [&](std::initializer_list<std::string_view> want) {
      // The sizes are compared first because std::equal would otherwise read past the end of a
      // shorter `seg`.
      return seg.size() == want.size() && std::equal(want.begin(), want.end(), seg.begin());
    };

    if (method == "POST" && is({"v1", "status", "updates"})) return Subscribe(body);
    if (method != "GET") return std::nullopt;
    if (is({"version"})) {
      json::object v;
      v["name"] = "pro-simulator";
      v["platform"] = "simulator";
      v["host_description"] = "a ProPresenter stand-in for rehearsals";
      v["api_version"] = "v1";
      return Json(v);
    }
    // These three answers come from the same Value as the stream's records, so a client that asks
    // sees what a client that listens is told.
    if (is({"v1", "status", "slide"})) return Json(Value(kSlide));
    // Has to stand before the /v1/presentation/ route below, which also has three segments and
    // would take "slide_index" for a uuid.
    if (is({"v1", "presentation", "slide_index"})) return Json(Value(kIndex));
    if (is({"v1", "status", "layers"})) return Json(Value(kLayers));
    if (is({"v1", "libraries"})) {
      json::array libs;
      for (std::size_t i = 0; i < content_.libraries.size(); ++i) {
        libs.push_back(Ref(content_.libraries[i].uuid, content_.libraries[i].name, i));
      }
      return Json(libs);
    }
    if (seg.size() == 3 && seg[0] == "v1" && seg[1] == "library") {
      const LibraryDef* lib = Find(content_.libraries, seg[2]);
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
    if (seg.size() == 3 && seg[0] == "v1" && seg[1] == "presentation") {
      return Presentation(seg[2]);
    }
    if (is({"v1", "playlists"})) {
      json::array lists;
      for (std::size_t i = 0; i < content_.playlists.size(); ++i) {
        json::object o;
        o["id"] = Ref(content_.playlists[i].uuid, content_.playlists[i].name, i);
        o["field_type"] = "playlist";
        o["children"] = nullptr;
        lists.push_back(std::move(o));
      }
      return Json(lists);
    }
    if (seg.size() == 3 && seg[0] == "v1" && seg[1] == "playlist") return Playlist(seg[2]);
    return std::nullopt;
  }

 private:
  static constexpr const char* kKeys =
      "keys: space or n next, p previous, b blank, c clear, s show, q quit";

  // `from` is -1 before the first slide, so the search starts at 0. Disabled slides are passed
  // over, and wrapping round is left to Next.
  std::optional<std::size_t> After(std::ptrdiff_t from) const {
    for (std::size_t i = static_cast<std::size_t>(from + 1); i < slides_.size(); ++i) {
      if (slides_[i]->enabled) return i;
    }
    return std::nullopt;
  }
  std::optional<std::size_t> Before(std::ptrdiff_t from) const {
    // The index is signed so that it can fall below 0 and end the loop; from slide 0 it starts at
    // -1 and finds nothing.
    for (std::ptrdiff_t i = from - 1; i >= 0; --i) {
      if (slides_[static_cast<std::size_t>(i)]->enabled) return static_cast<std::size_t>(i);
    }
    return std::nullopt;
  }

  // A move also ends a blank or a clear, so leaving a blanked slide publishes the layers along
  // with the new slide and index.
  void Move(std::size_t to) {
    at_ = static_cast<std::ptrdiff_t>(to);
    blank_ = cleared_ = false;
    PrintShown();
    Publish();
  }

  void PrintShown() {
    // The place counts from 1 and the number after "#" from 0, both with disabled slides included:
    // at_ 4 of 12 slides reads "#4" and "5/12".
    std::string place =
        fmt::format("{}/{} in {}", at_ + 1, slides_.size(), base::Quote(pres_->name));
    // The demo script waits for this mark.
    if (!After(at_)) place += ", the last slide";
    // The demo cuts out the number between "#" and the next space when the line ends in ", the
    // last slide)", then waits for the notes sink to print that same number. It must therefore be
    // the index that Value reports.
    Print(fmt::format("showing #{} {} ({})", at_, base::QuoteN(slides_[at_]->text, 60), place));
  }

  // Null before Start and after Clear; blanking the output does not count, as the slide is still
  // the current one.
  const SlideDef* Current() const { return cleared_ || at_ < 0 ? nullptr : slides_[at_]; }

  // Builds the item afresh from the present state at each call; Publish depends on equal states
  // giving equal text.
  json::value Value(Item item) const {
    json::object o;
    switch (item) {
      case kSlide: {
        const auto slide = [](const SlideDef* s) -> json::value {
          if (!s) return nullptr;
          json::object c;
          c["text"] = s->text;
          c["notes"] = s->notes;
          c["uuid"] = s->uuid;
          return c;
        };
        const auto next = After(at_);
        o["current"] = slide(Current());
        // After a clear the next slide is null too, although After still finds one. On the last
        // enabled slide it is null even when looping.
        o["next"] = slide(Current() && next ? slides_[*next] : nullptr);
        break;
      }
      case kIndex: {
        // True only until Start, since every later move sets a real index.
        if (at_ < 0) {
          o["presentation_index"] = nullptr;
          break;
        }
        json::object idx;
        idx["index"] = at_;
        idx["presentation_id"] = Ref(pres_->uuid, pres_->name, pres_index_);
        o["presentation_index"] = std::move(idx);
        break;
      }
      case kLayers:
        o["video_input"] = false;
        o["media"] = false;
        // The one layer that follows the show; the others are fixed.
        o["slide"] = !blank_;
        o["announcements"] = false;
        o["props"] = false;
        o["messages"] = false;
        o["audio"] = false;
        break;
      case kItems:
        break;
    }
    return o;
  }

  void PushItem(Item item) {
    json::object rec;
    // The record carries the name exactly as the client asked for it, say "v1/status/slide", so
    // the client can match it with its own request.
    rec["url"] = subscribed_[item];
    rec["data"] = Value(item);
    server_.Push(json::serialize(rec));
  }

  // Sends a record for each followed item whose answer changed.
  void Publish() {
    // published_ starts out empty, so the first call, from Start, finds all three items changed.
    for (int i = 0; i < kItems; ++i) {
      const auto item = static_cast<Item>(i);
      std::string now = json::serialize(Value(item));
      if (now == published_[i]) continue;
      // Stored before the check for followers, so a change to an item nobody follows is remembered
      // as well and is not sent late with some later, unrelated change.
      published_[i] = std::move(now);
      if (!subscribed_[i].empty()) PushItem(item);
    }
  }

  // Anything but a JSON array of strings is refused with 400. An empty array is accepted and
  // leaves nothing followed.
  std::optional<fakes::ProAnswer> Subscribe(const std::string& body) {
    boost::system::error_code ec;
    const json::value v = json::parse(body, ec);
    const json::array* names = ec ? nullptr : v.if_array();
    if (!names || !std::all_of(names->begin(), names->end(),
                               [](const json::value& n) { return n.is_string(); })) {
      return fakes::ProAnswer{400, "text/plain", "want a JSON array of status names",
                              fakes::ProAnswer::Send::kWhole};
    }
    // There is one set of followed names for the whole simulator, not one per connection, so a new
    // subscription replaces the one before it.
    for (auto& s : subscribed_) s.clear();
    for (const auto& n : *names) {
      // Unknown names are passed over without an error. If an item is asked for under two
      // spellings, the later one is used in its records.
      if (auto item = ItemNamed(n.as_string())) subscribed_[*item] = std::string(n.as_string());
    }
    return std::nullopt;  // the server opens the stream
  }

  // Takes a uuid only, while libraries and playlists can also be found by name or index. Disabled
  // slides are listed with their flag, so counting through the groups still leads to the index
  // that the status reports.
  std::optional<fakes::ProAnswer> Presentation(const std::string& uuid) const {
    for (const auto& lib : content_.libraries) {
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

  std::optional<fakes::ProAnswer> Playlist(const std::string& id) const {
    const PlaylistDef* pl = Find(content_.playlists, id);
    if (!pl) return NotFound("no such playlist");
    // Find returns a pointer into this same vector, so the distance from its start is the
    // playlist's index: 2 for the third one.
    const std::size_t index = static_cast<std::size_t>(pl - content_.playlists.data());
    json::array items;
    for (std::size_t k = 0; k < pl->presentations.size(); ++k) {
      std::string name;
      for (const auto& lib : content_.libraries) {
        for (const auto& p : lib.presentations) {
          // Decode has checked that the uuid belongs to exactly one presentation, so the search
          // may run on after the match.
          if (p.uuid == pl->presentations[k]) name = p.name;
        }
      }
      json::object info;
      info["presentation_uuid"] = pl->presentations[k];
      info["arrangement_name"] = "";
      json::object item;
      // The index is the entry's place in this playlist, not the presentation's place in its
      // library.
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

  fakes::ProPresenterServer& server_;
  base::Doorbell bell_;
  Content content_;
  const PresentationDef* pres_ = nullptr;
  std::size_t pres_index_ = 0;  // within its library
  // The slides of pres_ in order, across its groups, pointing into content_; at_ is an index into
  // this list.
  std::vector<const SlideDef*> slides_;
  bool loop_;
  // -1 until Start, then the index of an enabled slide.
  std::ptrdiff_t at_ = -1;
  bool blank_ = false;
  bool cleared_ = false;
  bool stopped_ = false;
  // The name each followed item was asked for with; empty when not followed.
  std::array<std::string, kItems> subscribed_;
  // The JSON text of each item at the last Publish, kept whether or not the item is followed.
  std::array<std::string, kItems> published_;
};

// Each round either waits for a hand move at the end of the show or gives the slide its time.
// Cancelling the context ends it from both waits.
asio::awaitable<void> Autoplay(Simulator& sim, base::Context ctx, base::Duration every) {
  for (;;) {
    if (!sim.can_advance()) {
      // Past the last slide there is nothing to time. A ring, say from Prev, wakes it, and the
      // test is made again.
      const base::Error stopped = co_await sim.moved().Wait(ctx);
      if (stopped) co_return;
      continue;
    }
    const auto wake = co_await sim.moved().WaitUntil(ctx, std::chrono::steady_clock::now() + every);
    if (wake == base::Wake::kDone) co_return;
    // On a ring nothing happens here and the next round starts a new full wait: with 4 s per
    // slide, a key pressed after 3 s gives the slide it brings up 4 s, not 1. Blank and Clear ring
    // as well, so the timer ends them after one full period if there is a slide to go to.
    if (wake == base::Wake::kDeadline) sim.Next(true);
  }
}

asio::awaitable<void> KeepAlive(Simulator& sim, base::Context ctx) {
  for (;;) {
    // Beats steadily whether or not records went out in between, so an extra one may follow close
    // on a change; that does no harm, as it repeats the present state.
    const base::Error stopped = co_await base::Sleep(ctx, kKeepAlive);
    if (stopped) co_return;
    sim.KeepAlive();
  }
}

// On a terminal each byte is a key. Otherwise bytes are gathered in `line` until a newline, and
// `line` outlives the single read because a command may arrive in pieces, such as "ne" and then
// "xt" with its newline.
asio::awaitable<void> ReadInput(Simulator& sim, base::Context ctx, bool tty) {
  auto in = stream::NewStdinStream(co_await asio::this_coro::executor);
  std::array<std::uint8_t, 256> buf{};
  std::string line;
  for (;;) {
    // At the end of the input the timer and the signals still drive the show.
    auto n = co_await in->ReadSome(ctx, buf);
    if (!n) break;
    for (std::size_t i = 0; i < *n; ++i) {
      const char c = static_cast<char>(buf[i]);
      if (tty) {
        sim.Key(c);
      } else if (c == '\n') {
        sim.Command(line);
        line.clear();
      } else {
        line += c;
      }
    }
  }
  // Runs a last command that has no newline, as from printf next, but not when the reading was
  // cancelled: what is left then is a line somebody had not finished.
  if (!ctx.Done()) sim.Command(line);
  in->Close();
}

struct Options {
  std::uint16_t port = 50001;
  std::string file = "demo/sermon.json";
  // Zero means no timer: slides then advance by hand.
  base::Duration every{0};
  bool loop = false;
  std::string presentation;
};

constexpr const char* kUsage =
    "usage: pro-simulator [--port 50001] [--file demo/sermon.json] [--every 4s] [--loop]\n"
    "                     [--presentation UUID]\n"
    "  a ProPresenter stand-in on 127.0.0.1 that shows the slides of one presentation;\n"
    "  --every advances on a timer (default: only by hand), --loop starts again after the last\n"
    "  slide. On a terminal: space or n next, p previous, b blank, c clear, s show, q quit;\n"
    "  otherwise lines on standard input: next, prev, blank, clear, show, quit.\n";

// Returns the exit status when the program should end at once.
std::optional<int> ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::optional<std::string> value;
    // Splitting at the first "=" lets --port=50001 and --port 50001 share one path; a value may
    // itself contain further "=" signs.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Drops one of two dashes, so the names below are compared in their single-dash form and both
    // spellings work.
    if (name.starts_with("--")) name.erase(0, 1);
    // A value given with "=" wins, even an empty one; otherwise the next argument is used up by
    // moving the loop's i on.
    const auto take = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < argc) return std::string(argv[++i]);
      std::cerr << "pro-simulator: missing value for " << argv[i] << "\n" << kUsage;
      return std::nullopt;
    };
    if (name == "-h" || name == "-help") {
      std::cout << kUsage;
      return 0;
    } else if (name == "-loop") {
      // Does not look at the next argument, because a bare --loop is complete. Turning it off
      // takes --loop=false; in "--loop false" the second word would be an unknown flag.
      if (value && *value != "true" && *value != "false") {
        std::cerr << "pro-simulator: --loop takes true or false\n";
        return 2;
      }
      o.loop = !value || *value == "true";
    } else if (name == "-port") {
      auto v = take();
      if (!v) return 2;
      unsigned port = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
      // The whole text must be digits, so "80x" fails on `end` and an empty value on `ec`. Reading
      // into an unsigned lets 70000 be caught by the range test before the cast to 16 bits would
      // turn it into 4464.
      if (ec != std::errc() || end != v->data() + v->size() || port > 65535) {
        std::cerr << "pro-simulator: bad port " << base::Quote(*v) << "\n";
        return 2;
      }
      o.port = static_cast<std::uint16_t>(port);
    } else if (name == "-file") {
      auto v = take();
      if (!v) return 2;
      o.file = *v;
    } else if (name == "-every") {
      auto v = take();
      if (!v) return 2;
      auto d = base::ParseDuration(*v);
      // Zero is allowed and is the same as leaving the flag out.
      if (!d || d->count() < 0) {
        std::cerr << "pro-simulator: bad duration " << base::Quote(*v) << " for --every\n";
        return 2;
      }
      o.every = *d;
    } else if (name == "-presentation") {
      auto v = take();
      if (!v) return 2;
      o.presentation = *v;
    } else {
      std::cerr << "pro-simulator: unknown flag " << argv[i] << "\n" << kUsage;
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a pipe or socket whose other end is gone then fails with an error instead of
  // killing the program.
  std::signal(SIGPIPE, SIG_IGN);
  Options opts;
  if (auto code = ParseArgs(argc, argv, opts)) return *code;

  auto content = Load(opts.file);
  if (!content) {
    std::cerr << "pro-simulator: " << content.error().message() << "\n";
    return 1;
  }
  const PresentationDef* shown = nullptr;
  for (const auto& lib : content->libraries) {
    for (const auto& p : lib.presentations) {
      // The break leaves only the inner loop, but the test stops the first round of each later
      // library too, so the first match stays. Without --presentation that is the first
      // presentation in the file.
      if (shown) break;
      if (opts.presentation.empty() || p.uuid == opts.presentation || p.name == opts.presentation) {
        shown = &p;
      }
    }
  }
  if (!shown) {
    std::cerr << "pro-simulator: no presentation " << base::Quote(opts.presentation) << " in "
              << opts.file << "\n";
    return 1;
  }
  // Start and the looping in Next count on at least one enabled slide, so a presentation without
  // one is turned away here.
  if (std::none_of(shown->groups.begin(), shown->groups.end(), [](const GroupDef& g) {
        return std::any_of(g.slides.begin(), g.slides.end(),
                           [](const SlideDef& s) { return s.enabled; });
      })) {
    std::cerr << "pro-simulator: presentation " << base::Quote(shown->name)
              << " has no enabled slide\n";
    return 1;
  }

  asio::io_context io;
  std::unique_ptr<fakes::ProPresenterServer> server;
  try {
    server = std::make_unique<fakes::ProPresenterServer>(io.get_executor(), opts.port);
  } catch (const boost::system::system_error& e) {
    // The demo reads "cannot listen on" as a failed start and gives up at once instead of waiting
    // for its time limit.
    std::cerr << "pro-simulator: cannot listen on 127.0.0.1:" << opts.port << ": "
              << e.code().message() << "\n";
    return 1;
  }
  // A copy, because `shown` points into the content that the next line moves into the simulator.
  const std::string shown_uuid = shown->uuid;
  Simulator sim(io.get_executor(), *server, std::move(*content), shown_uuid, opts.loop);
  server->keep_requests = false;
  server->handler = [&sim](const std::string& method, const std::string& target,
                           const std::string& body) { return sim.Answer(method, target, body); };

  // Kept so that the terminal can be put back at the end. `tty` is true only when the settings
  // could be read, so the restore has real values to work with.
  termios saved{};
  const bool tty = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
  if (tty) {
    // Keys without Enter; Ctrl-C still interrupts.
    termios raw = saved;
    // Without ICANON each key arrives at once, and without ECHO it does not show up among the
    // printed lines. ISIG is left on, which is what still turns Ctrl-C into a signal.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // With a minimum of one byte and no time limit, a read waits for a key instead of returning
    // empty.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(0, TCSANOW, &raw);
  }

  base::Context ctx;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Lets io.run finish by itself: the cancelled context ends the three coroutines and the
  // cancelled wait lets go of the signals, while Simulator::Stop has stopped the server already.
  sim.on_stop = [&] {
    ctx.Cancel();
    boost::system::error_code ignored;
    signals.cancel(ignored);
  };
  signals.async_wait([&](boost::system::error_code ec, int) {
    // An error means that on_stop cancelled the wait, so the simulator is already stopping.
    if (!ec) sim.Stop();
  });

  std::string mode = opts.every.count() > 0
                         ? fmt::format("advancing every {}", base::FormatDuration(opts.every))
                         : std::string("advancing by hand");
  if (opts.loop) mode += ", looping";
  // Printed after the server has its port and before the first slide, in the order the demo
  // expects: it starts the bridge on this line.
  Print(fmt::format("listening on {}, showing {} from {} ({})", server->url(),
                    base::Quote(sim.name()), opts.file, mode));
  if (tty) Print("keys: space or n next, p previous, b blank, c clear, s show, q quit");
  // Runs before Autoplay is spawned, so the first period is timed with a slide in view, and
  // can_advance already has a position to judge by.
  sim.Start();

  if (opts.every.count() > 0) base::Spawn(io.get_executor(), Autoplay(sim, ctx, opts.every));
  base::Spawn(io.get_executor(), KeepAlive(sim, ctx));
  base::Spawn(io.get_executor(), ReadInput(sim, ctx, tty));
  io.run();
  // Reached by every ordinary way of stopping, since q, quit and the signals all go through Stop;
  // without it the shell would be left with no echo and no line editing.
  if (tty) ::tcsetattr(0, TCSANOW, &saved);
  return 0;
}
