/*
 * Pins the exact text and rounding of the base helpers for quoting, trimming, durations, times,
 * JSON output and URL segments. The larger tests walk a table of inputs and wanted results, and
 * SCOPED_TRACE names the row that failed. Characters outside ASCII are written as hex bytes, so
 * the expectations don't depend on the encoding of the source. Malformed UTF-8 and the ends of the
 * numeric ranges have fixed results too.
 */
#include <gtest/gtest.h>

#include "base/duration.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "base/wire_json.hpp"

#include <boost/json.hpp>

namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikeGo) {
  struct Row {
    std::string in, want;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd\a\b\f\v", R"("a\nb\tc\rd\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xC3\xA9 \xE2\x86\x92", "\"caf\xC3\xA9 \xE2\x86\x92\""},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"bad \xFF byte", R"("bad \xff byte")"},
      {"\xF0\x9F\x99\x8F", "\"\xF0\x9F\x99\x8F\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(base::Quote(r.in), r.want);
  }
}

TEST(Quote, CutsToCharactersFirst) {
  EXPECT_EQ(base::QuoteN(std::string(80, 'a'), 50), "\"" + std::string(50, 'a') + "\"");
  // The limit counts characters, not bytes: 2 keeps four bytes here. The cut comes before the
  // escaping, so in the next case the newline counts as one character though it prints as two.
  EXPECT_EQ(base::QuoteN("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\"\xC3\xA9\xC3\xA9\"");
  EXPECT_EQ(base::QuoteN("line\nbreak", 5), R"("line\n")");
  EXPECT_EQ(base::QuoteN("ab", 80), R"("ab")");
}

TEST(Text, TrimsUnicodeSpaceAndLowers) {
  // Besides ASCII blanks, U+00A0, U+2003 and U+0085 count as space. Only the ends are trimmed; the
  // blank between x and y stays.
  EXPECT_EQ(base::TrimSpace(" \t\r\n\xC2\xA0\xE2\x80\x83x y\xC2\x85\v\f"), "x y");
  EXPECT_EQ(base::TrimSpace("\xE2\x80\x83"), "");
  // The stray byte 0xFF is not a space, so trimming stops there and keeps it.
  EXPECT_EQ(base::TrimSpace("x\xFF "), "x\xFF");
  // The Kelvin sign U+212A lowers to a plain k, but the capital U+00C9 stays: lowering does not
  // cover every letter outside ASCII.
  EXPECT_EQ(base::ToLower("VeRsE \xE2\x84\xAA \xC3\x89"), "verse k \xC3\x89");
}

TEST(Duration, FormatsLikeGo) {
  struct Row {
    base::Duration d;
    std::string want;
  };
  // Below one second a single smaller unit is used, above it hours, minutes and seconds. 63500 ms
  // is one minute and 3.5 s, with the fraction's trailing zeros cut, while a full hour keeps its
  // zero parts as 1h0m0s.
  const Row rows[] = {
      {0ns, "0s"},         {612ms, "612ms"},   {1500ms, "1.5s"},     {22418ms, "22.418s"},
      {63500ms, "1m3.5s"}, {1h, "1h0m0s"},     {1500us, "1.5ms"},    {2us, "2\xC2\xB5s"},
      {7ns, "7ns"},        {-1500ms, "-1.5s"}, {18734ms, "18.734s"}, {15s, "15s"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(base::FormatDuration(r.d), r.want);
  }
}

TEST(Duration, RoundsHalvesAwayFromZero) {
  // One nanosecond decides: 612.499999 ms goes down to 612, 612.5 ms goes up to 613.
  EXPECT_EQ(base::Round(612'499'999ns, 1ms), 612ms);
  EXPECT_EQ(base::Round(612'500'000ns, 1ms), 613ms);
  EXPECT_EQ(base::Round(-612'500'000ns, 1ms), -613ms);
  EXPECT_EQ(base::Round(750ms, 1ms), 750ms);
}

TEST(Duration, RoundSaturatesAtTheEndsOfTheRange) {
  struct Row {
    base::Duration d, unit, want;
  };
  constexpr auto kMin = base::Duration::min();
  constexpr auto kMax = base::Duration::max();
  // The nearest whole millisecond to kMax lies past the range, so the result stays at kMax instead
  // of wrapping. kMax is odd, so with a unit of 2 ns it is a half and saturates too, while kMax -
  // 2 rounds up to kMax - 1, which still fits.
  const Row rows[] = {
      {kMin, 1ms, kMin},
      {kMax, 1ms, kMax},
      {kMin, 1h, kMin},
      {kMax, 1h, kMax},
      // Within one unit of the end but rounding to a value that still fits.
      {9'223'372'036'853'900'000ns, 1ms, 9'223'372'036'854'000'000ns},
      {-9'223'372'036'853'900'000ns, 1ms, -9'223'372'036'854'000'000ns},
      {kMax, 2ns, kMax},
      {kMax - 2ns, 2ns, kMax - 1ns},
      {kMin + 1ns, 2ns, kMin},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.d.count()) + " to " + std::to_string(r.unit.count()));
    EXPECT_EQ(base::Round(r.d, r.unit), r.want);
  }
}

TEST(Duration, ParsesLikeGo) {
  struct Row {
    std::string in;
    base::Duration want;
  };
  // The terms add up, one sign covers them all, and the digits on either side of the decimal point
  // may be missing. A bare 0 needs no unit.
  const Row rows[] = {
      {"12m30s", 12min + 30s},
      {"90s", 90s},
      {"1.5h", 90min},
      {"0", 0ns},
      {"-100ms", -100ms},
      {"+5us", 5us},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2\xC2\xB5s", 2us},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = base::ParseDuration(r.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, r.want);
  }
  struct Bad {
    std::string in, want;
  };
  // The unit takes in the trailing blank, hence "s " in the message. 3000000h is well formed but
  // exceeds the roughly 2562047 hours that 64-bit nanoseconds can hold.
  const Bad bad[] = {
      {"", R"(time: invalid duration "")"},
      {"12", R"(time: missing unit in duration "12")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.in);
    auto got = base::ParseDuration(b.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), b.want);
  }
}

TEST(Time, FormatsRFC3339InUTC) {
  const base::SysTime t =
      std::chrono::sys_days{std::chrono::November / 19 / 2026} + 21h + 30min + 9s;
  EXPECT_EQ(base::FormatRFC3339(t), "2026-11-19T21:30:09Z");
  // The fraction loses its trailing zeros, and the point goes with it when nothing is left, as in
  // the line above.
  EXPECT_EQ(base::FormatRFC3339(t + 500ms), "2026-11-19T21:30:09.5Z");
  // The system clock counts nanoseconds with libstdc++ but microseconds with libc++ (macOS).
  const auto fine = std::chrono::duration_cast<base::SysTime::duration>(123456789ns);
  // The cast drops what the tick can't hold: in microseconds, 123456789 ns becomes 123456.
  constexpr bool kNanos = std::ratio_equal_v<base::SysTime::period, std::nano>;
  EXPECT_EQ(base::FormatRFC3339(t + fine),
            kNanos ? "2026-11-19T21:30:09.123456789Z" : "2026-11-19T21:30:09.123456Z");
  EXPECT_EQ(base::FormatRFC3339(t + 120us), "2026-11-19T21:30:09.00012Z");
  EXPECT_EQ(base::FormatRFC3339(base::SysTime{}), "1970-01-01T00:00:00Z");
  // One tick of the clock before the epoch.
  EXPECT_EQ(base::FormatRFC3339(base::SysTime{} - base::SysTime::duration(1)),
            kNanos ? "1969-12-31T23:59:59.999999999Z" : "1969-12-31T23:59:59.999999Z");
}

TEST(Time, FormatsTheEndsOfTheClock) {
  // The clock's own range, which depends on its tick: nanoseconds here.
  if (base::SysTime::duration::period::den != 1'000'000'000) GTEST_SKIP();
  // The count is negative here, so the second has to be rounded down and the fraction counted
  // forward from it: one tick later the text ends in 193, not 191.
  EXPECT_EQ(base::FormatRFC3339(base::SysTime::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(base::FormatRFC3339(base::SysTime::min() + base::SysTime::duration(1)),
            "1677-09-21T00:12:43.145224193Z");
  EXPECT_EQ(base::FormatRFC3339(base::SysTime::max()), "2262-04-11T23:47:16.854775807Z");
}

TEST(WireJSON, EscapesMarkupAndRepairsUTF8) {
  // Members come out in the order of insertion, b before a.
  boost::json::object o;
  o["b"] = "<a href=\"x\">&</a>";
  // E2 82 is a sequence cut short and gives one U+FFFD for each byte; the lone FF gives another.
  // The valid C3 A9 passes through.
  o["a"] = "ok \xE2\x82 \xFF caf\xC3\xA9";
  o["n"] = 3;
  o["e"] = boost::json::object{};
  EXPECT_EQ(base::WireJSON(o), R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":"ok )"
                               "\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD caf\xC3\xA9"
                               R"(","n":3,"e":{}})");
}

TEST(URL, EscapesOneSegment) {
  // The percent sign is escaped as well, so text that already looks escaped is escaped again and
  // decodes to what was passed in.
  EXPECT_EQ(base::EscapeSegment("a b/c;d,e?f%g#h"), "a%20b%2Fc%3Bd%2Ce%3Ff%25g%23h");
  EXPECT_EQ(base::EscapeSegment("-_.~$&+:=@az09AZ"), "-_.~$&+:=@az09AZ");
  // Outside ASCII each byte is escaped by itself, so one two-byte character gives two escapes.
  EXPECT_EQ(base::EscapeSegment("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(base::TrimTrailingSlashes("http://x///"), "http://x");
}

}  // namespace
