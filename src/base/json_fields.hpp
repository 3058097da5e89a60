#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.hpp"

namespace base {

// One JSON value from `text`, tolerating invalid UTF-8 inside strings (outside data carries it);
// anything after the value fails.
Result<boost::json::value> ParseJSON(std::string_view text);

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
  // Notes that `v` at `where`.`key` is not of the type `want`.
  void Mismatch(const boost::json::value& v, const char* where, const char* key, const char* want);

  Error err;
};

}  // namespace base
