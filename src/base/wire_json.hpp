#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace base {

// Compact JSON in insertion order, as the notes server and the desktop app receive it: "<", ">"
// and "&" escaped as \u003c, \u003e, \u0026, and invalid UTF-8 replaced by U+FFFD byte by byte.
std::string WireJSON(const boost::json::value& v);

}  // namespace base
