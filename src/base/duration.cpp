/*
 * Converts durations to and from compact text and rounds them to a multiple, in integer
 * nanoseconds except where a parsed fraction is scaled. Formatting takes an unsigned magnitude and
 * builds the text from right to left, putting each piece ahead of what is already there. Parsing
 * adds number-and-unit terms into an unsigned total and applies the sign last. Both allow a
 * magnitude of 2^63, so the most negative duration survives a round trip.
 */
#include "base/duration.hpp"

#include <cstdint>
#include <limits>

#include "base/text.hpp"

namespace base {

namespace {

// Writes the fraction of v / 10^prec ahead of `w` without trailing zeros, and returns v / 10^prec.
std::uint64_t PrependFrac(std::string& out, std::uint64_t v, int prec) {
  // Stays false through trailing zeros: 1500 with prec 3 puts ".5" ahead and returns 1, while 2000
  // puts nothing and returns 2.
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, std::uint64_t v) {
  out.insert(0, std::to_string(v));
}

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t ns = d.count();
  const bool neg = ns < 0;
  // Negating as unsigned is defined even for the minimum, whose magnitude 2^63 does not fit in
  // int64_t.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000) {
    int prec;
    if (u == 0) return "0s";
    if (u < 1'000) {
      prec = 0, out = "ns";
    } else if (u < 1'000'000) {
      prec = 3, out = "\xC2\xB5s";
    } else {
      prec = 6, out = "ms";
    }
    u = PrependFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFrac(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Duration Round(Duration d, Duration unit) {
  const std::int64_t m = unit.count();
  // Also keeps the remainder below from dividing by zero.
  if (m <= 0) return d;
  const std::int64_t v = d.count();
  std::int64_t r = v % m;
  // Doubles x as unsigned: x is below m, so 2x may pass the int64_t range but not the uint64_t
  // one.
  const auto less_than_half = [](std::int64_t x, std::int64_t y) {
    return static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(x) <
           static_cast<std::uint64_t>(y);
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Away from zero the result moves by m - r, which may pass the end of the range: saturate.
  if (v < 0) {
    // The remainder takes the sign of v, so it is made positive here. For v = -1500 and m = 1000,
    // r is 500, not less than half, and the result is -1500 - 500 = -2000.
    r = -r;
    if (less_than_half(r, m)) return Duration(v + r);
    if (v >= kMin + (m - r)) return Duration(v - (m - r));
    return Duration(kMin);
  }
  if (less_than_half(r, m)) return Duration(v - r);
  if (v <= kMax - (m - r)) return Duration(v + (m - r));
  return Duration(kMax);
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string orig(s);
  const auto invalid = [&] { return Errorf("time: invalid duration {}", Quote(orig)); };
  // One more than int64_t holds. Only a negative total may reach it, so the positive case is
  // checked again at the end.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && is_digit(s[i]); ++i) {
        // Digits that no longer fit are consumed but dropped; scale stops growing together with f,
        // so f / scale keeps its value.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // Accepts "1.s" and ".5s", but not a point without digits.
    if (!pre && !post) return invalid();
    i = 0;
    while (i < s.size() && !(s[i] == '.' || is_digit(s[i]))) ++i;
    if (i == 0) return Errorf("time: missing unit in duration {}", Quote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
      unit = 1'000;
    } else if (u == "ms") {
      unit = 1'000'000;
    } else if (u == "s") {
      unit = 1'000'000'000;
    } else if (u == "m") {
      unit = 60'000'000'000;
    } else if (u == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Errorf("time: unknown unit {} in duration {}", Quote(u), Quote(orig));
    }
    // Dividing the limit first keeps the product from wrapping.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, which adds half of 3600 s to the whole hour.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace base
