/*
 * Walks UTF-8 text one character at a time through DecodeRune, on which trimming, lower-casing and
 * quoting rest. The loops move on by the decoded width, which is at least 1 for non-empty text, so
 * broken bytes cannot stall them. An invalid byte is never taken for a character: trimming stops
 * at it, ToLower copies it unchanged and Quote writes it as hex.
 */
#include "base/text.hpp"

namespace base {

Rune DecodeRune(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {0xFFFD, 0, false};
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  const Rune bad{0xFFFD, 1, false};
  std::size_t n;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to `bad`.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // A character cut off at the end costs one byte here; the bytes after it are decoded on their
  // own.
  if (s.size() < n) return bad;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return bad;
    // Each following byte adds six bits: E2 84 AA gives 0x2, then 0x84, then 0x212A.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates, and values past Unicode's
  // end (F4 90 80 80 gives 0x110000).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, n, true};
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!r.valid || !IsSpace(r.cp)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    std::size_t start = s.size() - 1;
    // Goes back over continuation bytes, at most to the fourth byte from the end, the longest a
    // character can be. For E3 80 80 it stops at E3, which decodes as U+3000 with width 3.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    Rune r = DecodeRune(s.substr(start));
    // The character must reach exactly to the end: in a space followed by a stray 80, the space
    // has width 1 but two bytes remain, so nothing is cut.
    if (!r.valid || r.width != s.size() - start || !IsSpace(r.cp)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.valid && r.cp >= 'A' && r.cp <= 'Z') {
      out.push_back(static_cast<char>(r.cp + ('a' - 'A')));
    } else if (r.valid && r.cp == 0x212A) {  // KELVIN SIGN
      out.push_back('k');
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

namespace {

// Go's notion of printable: letters, marks, numbers, punctuation, symbols and the ASCII space.
// The exceptions kept here are the control, format, separator and private-use characters.
bool IsPrint(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp < 0xA0 || cp == 0xA0 || cp == 0xAD) return false;
  if (cp < 0x100) return true;
  if (IsSpace(cp)) return false;
  if ((cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F || cp == 0x180E)
    return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F))
    return false;
  if (cp >= 0xD800 && cp <= 0xF8FF) return false;  // surrogates and private use
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xE0000) return false;  // tags, variation selectors supplement, private use
  return true;
}

// Writes the highest digit first, padded with zeros: 0xAD in four digits becomes 00ad.
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!r.valid) {
      out += "\\x";
      // Takes the byte itself, since `r.cp` is U+FFFD for any invalid input: FF becomes \xff.
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r.cp == '"' || r.cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.cp));
    } else if (IsPrint(r.cp)) {
      out.append(s.substr(0, r.width));
    } else {
      switch (r.cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r.cp < 0x20 || r.cp == 0x7F) {
            out += "\\x";
            AppendHex(out, r.cp, 2);
          } else if (r.cp < 0x10000) {
            out += "\\u";
            AppendHex(out, r.cp, 4);
          } else {
            out += "\\U";
            AppendHex(out, r.cp, 8);
          }
      }
    }
    s.remove_prefix(r.width);
  }
  out.push_back('"');
  return out;
}

// Counts characters before escaping, so the result can be longer than `max_chars`, but no
// character is cut in two.
std::string QuoteN(std::string_view s, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < max_chars && end < s.size(); ++n)
    end += DecodeRune(s.substr(end)).width;
  return Quote(s.substr(0, end));
}

}  // namespace base
