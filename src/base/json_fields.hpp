#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.hpp"

namespace base {

// One JSON value from `text`, as lenient readers take outside data: invalid UTF-8 inside strings
// is kept, and a lone surrogate escape (\ud800) reads as U+FFFD. Anything after the value fails.
Result<boost::json::value> ParseJSON(std::string_view text);

// The exact text of the member `key` of the JSON object `object` (the last one when repeated), as
// it was written; none when absent. `object` must be a JSON object that ParseJSON accepted.
std::optional<std::string_view> RawMember(std::string_view object, std::string_view key);

// Reads members of decoded JSON into fields the way a lenient decoder does: an absent or null
// member leaves its field as it was, a member of the wrong type is left out, and the first
// mismatch is kept in `err` while the other members are still read.
class JsonFields {
 public:
  void String(const boost::json::object& o, const char* key, std::string& out, const char* where);
  void Int(const boost::json::object& o, const char* key, std::int64_t& out, const char* where);
  void Bool(const boost::json::object& o, const char* key, bool& out, const char* where);
  // The member `key` as an object or array; nullptr when absent or null, or (noted) of another
  // type.
  const boost::json::object* Object(const boost::json::object& o, const char* key,
                                    const char* where);
  const boost::json::array* Array(const boost::json::object& o, const char* key, const char* where);
  // The member `key` of `o`; nullptr when absent or null.
  const boost::json::value* Member(const boost::json::object& o, std::string_view key) const;
  // Notes that `v` at `where`.`key` is not of the type `want`.
  void Mismatch(const boost::json::value& v, const char* where, const char* key, const char* want);

  // The name of the kind of `v` in error messages: null, boolean, number, string, array, object.
  static const char* KindName(const boost::json::value& v);

  Error err;
};

}  // namespace base
