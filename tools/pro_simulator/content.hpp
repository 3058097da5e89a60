#pragma once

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
// uuid, "-" and the slide's index. "playlists" may be left out.

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"

namespace simulator {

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
struct Content {
  std::vector<LibraryDef> libraries;
  std::vector<PlaylistDef> playlists;
};

// The content described by `root`, or the first problem found with the place it was found.
base::Result<Content> DecodeContent(const boost::json::value& root);

// Reads and decodes the content file at `path`; errors name the file.
base::Result<Content> LoadContent(const std::string& path);

// The first presentation whose uuid or name is `id` (any, when `id` is empty), or nullptr.
const PresentationDef* FindPresentation(const Content& c, const std::string& id);

}  // namespace simulator
