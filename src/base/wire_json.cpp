#include "base/wire_json.hpp"

#include <boost/json/serialize.hpp>

#include "base/text.hpp"

namespace base {

std::string WireJSON(const boost::json::value& v) {
  // The serializer writes escapes in ASCII, so any byte above 0x7F or any of "<>&" lies inside a
  // string, where rewriting it keeps the JSON valid.
  const std::string raw = boost::json::serialize(v);
  std::string out;
  out.reserve(raw.size());
  std::string_view s = raw;
  while (!s.empty()) {
    const char c = s[0];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
    } else {
      Rune r = DecodeRune(s);
      if (r.valid) {
        out.append(s.substr(0, r.width));
      } else {
        out += "\xEF\xBF\xBD";
      }
      s.remove_prefix(r.width);
      continue;
    }
    s.remove_prefix(1);
  }
  return out;
}

}  // namespace base
