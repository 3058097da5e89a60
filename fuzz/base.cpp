// The small parsers and printers of base/: the first byte picks one, the rest is its input.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/duration.hpp"
#include "base/json_fields.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "base/wire_json.hpp"
#include "check.hpp"

namespace {

namespace json = boost::json;

// An empty view counts as valid. Each pass drops the bytes of one decoded rune, so the whole text
// is covered, and the first undecodable byte ends the walk.
bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const base::Rune r = base::DecodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

// JSON has no spelling for infinity or NaN, so Json() uses this to leave out values holding one at
// any depth.
bool Finite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      return std::isfinite(v.get_double());
    case json::kind::array:
      for (const auto& x : v.get_array()) {
        if (!Finite(x)) return false;
      }
      return true;
    case json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (!Finite(kv.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

// Copies up to eight bytes in the machine's own order; a shorter input leaves the remaining bytes
// zero.
std::int64_t Int64(std::string_view s) {
  std::uint64_t u = 0;
  std::memcpy(&u, s.data(), std::min(s.size(), sizeof u));
  return static_cast<std::int64_t>(u);
}

void Durations(std::string_view s) {
  const auto d = base::ParseDuration(s);
  if (d) {
    // What is printed reads back as the same duration.
    const auto again = base::ParseDuration(base::FormatDuration(*d));
    FUZZ_CHECK(again && *again == *d);
  }
  // The first eight bytes are the value and the next eight the unit, so either may be negative or
  // extreme.
  if (s.size() >= 16) {
    const base::Duration v(Int64(s)), unit(Int64(s.substr(8)));
    const base::Duration r = base::Round(v, unit);
    // Round must also return for a zero or negative unit, but its result is then not checked; this
    // test also keeps the % below from dividing by zero.
    if (unit.count() > 0) {
      // A result clamped to either end of the range need not be a multiple of the unit.
      const bool saturated = r == base::Duration::max() || r == base::Duration::min();
      FUZZ_CHECK(saturated || r.count() % unit.count() == 0);
    }
    (void)base::FormatDuration(v);
    const std::string t = base::FormatRFC3339(base::SysTime(base::SysTime::duration(v.count())));
    // The shortest form, such as 2000-01-01T00:00:00Z, has 20 characters.
    FUZZ_CHECK(t.size() >= 20 && t.back() == 'Z');
  }
}

void Text(std::string_view s) {
  FUZZ_CHECK(ValidUTF8(base::Quote(s)));
  // The limit runs from 0 to 89 and follows from the length: 200 bytes give 20.
  FUZZ_CHECK(ValidUTF8(base::QuoteN(s, s.size() % 90)));
  const std::string_view t = base::TrimSpace(s);
  FUZZ_CHECK(t.size() <= s.size());
  (void)base::ToLower(s);
  // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7E).
  for (const char c : base::EscapeSegment(s)) FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '/');
}

void Json(std::string_view s) {
  const auto v = base::ParseJSON(s);
  if (!v) return;
  if (Finite(*v)) {
    // What goes out on the wire is JSON in valid UTF-8, even from text that was not.
    boost::system::error_code ec;
    // Boost's parser rejects invalid UTF-8 by default, so ec covers encoding as well as syntax.
    const json::value back = json::parse(base::WireJSON(*v), ec);
    FUZZ_CHECK(!ec);
  }
  if (const json::object* o = v->if_object()) {
    for (const auto& kv : *o) {
      // With a repeated key, RawMember must pick the same occurrence that ParseJSON kept.
      const auto raw = base::RawMember(s, kv.key());
      FUZZ_CHECK(raw.has_value());
      const auto member = base::ParseJSON(*raw);
      FUZZ_CHECK(member.ok());
      if (Finite(kv.value())) FUZZ_CHECK(*member == kv.value());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A first byte of 7, for instance, leaves 1 and runs Text.
  switch (data[0] % 3) {
    case 0:
      Durations(in);
      break;
    case 1:
      Text(in);
      break;
    default:
      Json(in);
      break;
  }
  return 0;
}
