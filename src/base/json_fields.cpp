/*
 * Turns outside JSON text into values, finds a member's source text, and copies members into typed
 * fields. Parsing first repairs surrogate escapes in a copy, made only when one needs it. The raw
 * scan walks the bytes as written, tracking little more than quotes, brackets and separators, so
 * it relies on the text being valid JSON. The typed readers share one lookup and one error slot,
 * so a caller can read several fields and check the error once afterwards.
 */
#include "base/json_fields.hpp"

#include <cstring>

#include <boost/json/parse.hpp>

#include "base/text.hpp"

namespace base {

namespace json = boost::json;

namespace {

std::optional<unsigned> Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// The JSON grammar allows escapes of lone surrogates, which Boost.JSON refuses; a lenient reader
// takes them as U+FFFD. Writes the repaired text to `out` and returns true when there was one.
// Escapes are read pairwise from each backslash, so the "\\ud800" of an escaped backslash stays.
bool ReplaceLoneSurrogates(std::string_view s, std::string& out) {
  bool changed = false;
  std::size_t i = s.find('\\');
  while (i != std::string_view::npos && i + 1 < s.size()) {
    if (s[i + 1] != 'u') {
      i = s.find('\\', i + 2);
      continue;
    }
    const std::optional<unsigned> u = Hex4(s, i + 2);
    // A malformed escape is left as it is for the parser to reject.
    if (!u) {
      i = s.find('\\', i + 2);
      continue;
    }
    // A low surrogate seen here has no partner, because a valid pair is skipped as a whole below.
    bool lone = *u >= 0xDC00 && *u <= 0xDFFF;
    if (*u >= 0xD800 && *u <= 0xDBFF) {
      const bool escape_follows = i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u';
      const std::optional<unsigned> low = escape_follows ? Hex4(s, i + 8) : std::nullopt;
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        // Both halves of a valid pair, twelve characters in all, stay untouched.
        i = s.find('\\', i + 12);
        continue;
      }
      // Only this escape is replaced; the scan resumes right after it, so an escape that follows
      // is judged on its own. Two high surrogates in a row thus become two replacements.
      lone = true;
    }
    if (lone) {
      if (!changed) out.assign(s.data(), s.size());
      changed = true;
      // The replacement is exactly as long as the escape it overwrites, so offsets found in s stay
      // right for out.
      std::memcpy(out.data() + i, "\\ufffd", 6);
    }
    i = s.find('\\', i + 6);
  }
  return changed;
}

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void SkipSpace(std::string_view s, std::size_t& i) {
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
}

// From the opening quote at `i` to just past the closing one.
std::size_t SkipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Passes over the escaped character, so that an escaped quote does not end the string.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// From the first byte of a value at `i` to just past its end.
std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one count without being matched to each other, which is enough for
    // valid JSON. Strings are skipped whole, so the brace inside {"a":"}"} does not end the
    // object.
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
    }
    return i;
  }
  while (i < s.size() && !IsJsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// Whether the quoted key `token` spells `key`; escapes are decoded first.
bool KeyIs(std::string_view token, std::string_view key) {
  // The caller makes sure of at least two characters; with fewer, the length would wrap around.
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  auto v = ParseJSON(token);
  return v && v->is_string() && std::string_view(v->get_string()) == key;
}

}  // namespace

Result<json::value> ParseJSON(std::string_view text) {
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  std::string repaired;
  // The view now points into repaired, which must therefore live until the parse is done.
  if (ReplaceLoneSurrogates(text, repaired)) text = repaired;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, opts);
  if (ec) return FromCode(ec);
  return v;
}

// The result is a view into s and must not outlive that text. The scan stops at the first byte
// that does not fit the object syntax and returns what it has found so far.
std::optional<std::string_view> RawMember(std::string_view s, std::string_view key) {
  std::optional<std::string_view> found;
  std::size_t i = 0;
  SkipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return found;
  ++i;
  for (;;) {
    SkipSpace(s, i);
    if (i >= s.size() || s[i] != '"') break;
    const std::size_t key_start = i;
    i = SkipString(s, i);
    const std::string_view token = s.substr(key_start, i - key_start);
    SkipSpace(s, i);
    if (i >= s.size() || s[i] != ':') break;
    ++i;
    SkipSpace(s, i);
    const std::size_t value_start = i;
    i = SkipValue(s, i);
    // No early return here, since a later duplicate must replace the earlier match: {"a":1,"a":2}
    // yields 2.
    if (token.size() >= 2 && KeyIs(token, key)) found = s.substr(value_start, i - value_start);
    SkipSpace(s, i);
    if (i >= s.size() || s[i] != ',') break;
    ++i;
  }
  return found;
}

const char* JsonFields::KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

const json::value* JsonFields::Member(const json::object& o, std::string_view key) const {
  const json::value* v = o.if_contains(key);
  // Treating null as absent here gives the typed readers that rule without checks of their own.
  return v && !v->is_null() ? v : nullptr;
}

void JsonFields::String(const json::object& o, const char* key, std::string& out,
                        const char* where) {
  const json::value* v = Member(o, key);
  if (!v) return;
  if (const json::string* s = v->if_string()) {
    out.assign(s->data(), s->size());
  } else {
    Mismatch(*v, where, key, "string");
  }
}

void JsonFields::Int(const json::object& o, const char* key, std::int64_t& out, const char* where) {
  const json::value* v = Member(o, key);
  if (!v) return;
  // Unsigned values are taken when they fit. A number held as a double is a mismatch even when
  // whole, so 1.0 leaves the field unchanged.
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get_uint64());
  } else {
    Mismatch(*v, where, key, "integer");
  }
}

void JsonFields::Bool(const json::object& o, const char* key, bool& out, const char* where) {
  const json::value* v = Member(o, key);
  if (!v) return;
  if (v->is_bool()) {
    out = v->get_bool();
  } else {
    Mismatch(*v, where, key, "boolean");
  }
}

// The pointer refers into o, so it is good only while that object lives and is not modified.
const json::object* JsonFields::Object(const json::object& o, const char* key, const char* where) {
  const json::value* v = Member(o, key);
  if (!v) return nullptr;
  if (const json::object* obj = v->if_object()) return obj;
  Mismatch(*v, where, key, "object");
  return nullptr;
}

const json::array* JsonFields::Array(const json::object& o, const char* key, const char* where) {
  const json::value* v = Member(o, key);
  if (!v) return nullptr;
  if (const json::array* a = v->if_array()) return a;
  Mismatch(*v, where, key, "array");
  return nullptr;
}

void JsonFields::Mismatch(const json::value& v, const char* where, const char* key,
                          const char* want) {
  // Later mismatches must not hide the first. The error stays set across calls, so reusing this
  // reader for another document needs err cleared.
  if (err) return;
  // The document itself, as Go's decoder names it, when there is no path.
  if (!*where && !*key) where = "value";
  // The dot needs both parts: "user" and "id" give user.id, while an empty where gives just id.
  err = Errorf("cannot decode {} into {}{}{} of type {}", KindName(v), where,
               *where && *key ? "." : "", key, want);
}

}  // namespace base
