#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// One decoded UTF-8 character: its code point and its width in bytes. An invalid byte decodes
// as U+FFFD with width 1, so every byte of any text is consumed.
struct Rune {
  char32_t cp;
  std::size_t width;
  bool valid;
};
Rune DecodeRune(std::string_view s);

// Unicode white space: tab, LF, VT, FF, CR, space, U+0085, U+00A0 and the Unicode space separators.
bool IsSpace(char32_t cp);
// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Lower-cases ASCII letters and the few other letters whose lower case is ASCII (the Kelvin sign);
// enough for matching against ASCII names.
std::string ToLower(std::string_view s);

// `s` in double quotes with backslash escapes for quotes, backslashes and non-printable
// characters (\n, \t, \x.., \u....), as Go's %q prints it.
std::string Quote(std::string_view s);
// Quote of the first `max_chars` characters of `s` (%.50q, %.80q).
std::string QuoteN(std::string_view s, std::size_t max_chars);

}  // namespace base
