#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/time.hpp"

// The records the bridge and the notes server exchange.
namespace events {

// The types of the messages: the bridge sends slides and the end of the service; the server may
// ask the bridge to stop.
inline constexpr std::string_view kSlideType = "slide";
inline constexpr std::string_view kServiceEndedType = "service_ended";
inline constexpr std::string_view kShutdownType = "shutdown";

// Tag name ("expand", "verse", "link", "blank") to text; sorted, so the JSON keys are too.
using Extras = std::map<std::string, std::string>;

// One slide as the notes server receives it.
struct Slide {
  std::string id;
  std::int64_t index = 0;
  std::string text;
  std::string presentation;
  Extras extras;
  base::SysTime at;
  std::string lang;  // left out of the JSON when empty
};

// The payload of "service_ended".
struct ServiceEnded {
  base::SysTime at;
};

// Every text message on the wire: {"type": ..., "data": <payload JSON>}.
struct Envelope {
  std::string type;
  boost::json::value data;
};

boost::json::value ToJSON(const Extras& e);
boost::json::value ToJSON(const Slide& s);
boost::json::value ToJSON(const ServiceEnded& e);

// The envelope of type `type` around `data`.
Envelope Wrap(std::string type, boost::json::value data);

// The wire text of `e`: compact, keys in record order, "<>&" escaped, invalid UTF-8 replaced.
std::string Encode(const Envelope& e);

// Reads an envelope from a text message; fails on anything that is not a JSON object whose
// "type", if present, is a string.
base::Result<Envelope> Decode(std::string_view text);

}  // namespace events
