/*
 * Checks how command-line arguments become an Options value, or else a help or error message. The
 * tests are tables of argument lists passed to ParseFlags. Accepted lists are compared as text
 * dumps with a default Options that the row has adjusted, so an unexpected change to another
 * setting shows up too. Rejected lists must give one exact line followed by the usage text, and
 * that text is pinned down in full by the last test.
 */
#include "cmd/flags.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/text.hpp"

namespace cmd {
namespace {

using namespace std::chrono_literals;

// One line per field, so a failed comparison shows which settings differ.
std::string Dump(const Options& o) {
  // Strings are quoted so that an empty value or a stray space can be seen. The comparison covers
  // only what is printed here, so a setting added to Options needs a line here as well, or a wrong
  // value would go unnoticed.
  return fmt::format(
      "pro={}\nserver={}\nchurch={}\naudio_file={}\naudio_stdin={}\naudio_mic={}\n"
      "speed={}\nloop={}\nstart={}ns\ncontrol={}\nend_on_exit={}\ncheck={}\nversion={}\n",
      base::Quote(o.pro), base::Quote(o.server), base::Quote(o.church), base::Quote(o.audio_file),
      o.audio_stdin, base::Quote(o.audio_mic), o.speed, o.loop, o.start.count(),
      base::Quote(o.control), o.end_on_exit, o.check, o.version);
}

// The fixed parameter type lets the tests pass a braced list directly.
ParseResult Parse(const std::vector<std::string>& args) {
  return ParseFlags(args);
}

TEST(ParseFlags, AcceptsEachForm) {
  struct Row {
    // The arguments without the program's name, so an empty list means a plain start.
    std::vector<std::string> args;
    // Makes on a default Options the changes that the row expects. A body that does nothing says
    // the arguments leave all the defaults in place.
    void (*want)(Options&);
  };
  // One dash or two are the same, and when a flag is repeated the last one wins. A flag that needs
  // a value takes the next argument even if it starts with a dash, as in "-church -x". "1e-400" is
  // too small for a double and becomes 0 without an error, while "0x1p-2" is 2 to the power of -2,
  // or 0.25.
  const Row rows[] = {
      {{}, [](Options&) {}},
      {{"-pro=http://pro:1"}, [](Options& o) { o.pro = "http://pro:1"; }},
      {{"--pro="}, [](Options& o) { o.pro = ""; }},
      {{"--server", "wss://notes"}, [](Options& o) { o.server = "wss://notes"; }},
      {{"-church", "c1", "--church=c2"}, [](Options& o) { o.church = "c2"; }},
      {{"-church", "-x"}, [](Options& o) { o.church = "-x"; }},
      {{"--audio-mic", "MacBook Pro Microphone"},
       [](Options& o) { o.audio_mic = "MacBook Pro Microphone"; }},
      {{"--control", "127.0.0.1:0"}, [](Options& o) { o.control = "127.0.0.1:0"; }},
      {{"--audio-stdin"}, [](Options& o) { o.audio_stdin = true; }},
      {{"-loop"}, [](Options& o) { o.loop = true; }},
      {{"--end-on-exit=false"}, [](Options& o) { o.end_on_exit = false; }},
      {{"-end-on-exit=0", "-loop=T"},
       [](Options& o) {
         // "0" and "T" count as booleans here, as do "False" and "TRUE" in the next row, which
         // only restate the defaults.
         o.end_on_exit = false;
         o.loop = true;
       }},
      {{"--loop=False", "--end-on-exit=TRUE"}, [](Options&) {}},
      {{"--check", "--audio-mic", "default"},
       [](Options& o) {
         // --check is a bool and does not take "--audio-mic" as its value, so the pair after it is
         // still parsed.
         o.check = true;
         o.audio_mic = "default";
       }},
      {{"-version"}, [](Options& o) { o.version = true; }},
      {{"--version=false", "--check=1"}, [](Options& o) { o.check = true; }},
      {{"--start", "12m30s"}, [](Options& o) { o.start = 12min + 30s; }},
      {{"--start=1.5h"}, [](Options& o) { o.start = 90min; }},
      {{"--speed", "0.5"}, [](Options& o) { o.speed = 0.5; }},
      {{"-speed=2"}, [](Options& o) { o.speed = 2; }},
      {{"-speed", "1e3"}, [](Options& o) { o.speed = 1000; }},
      {{"-speed", "-1"}, [](Options& o) { o.speed = -1; }},
      {{"-speed", "+.25"}, [](Options& o) { o.speed = 0.25; }},
      {{"-speed", "1_000.5"}, [](Options& o) { o.speed = 1000.5; }},
      {{"-speed", "0x1p-2"}, [](Options& o) { o.speed = 0.25; }},
      {{"-speed", "1e-400"}, [](Options& o) { o.speed = 0; }},
      {{"--audio-file", "x.raw", "--start", "12m30s", "--speed", "2", "--loop"},
       [](Options& o) {
         o.audio_file = "x.raw";
         // "12m30s" is 750 seconds. Dump prints it in nanoseconds, so even a small rounding error
         // would show.
         o.start = 12min + 30s;
         o.speed = 2;
         o.loop = true;
       }},
      // A bool flag takes no next argument: "x.raw" is the first non-flag and ends the flags.
      {{"--loop", "x.raw", "--church", "z"}, [](Options& o) { o.loop = true; }},
      {{"--church", "a", "--", "--church", "z"}, [](Options& o) { o.church = "a"; }},
      {{"-", "--church=z"}, [](Options&) {}},
      {{"stray", "-x"}, [](Options&) {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(row.args, " ")));
    const ParseResult r = Parse(row.args);
    ASSERT_EQ(r.status, ParseStatus::kOk) << r.message;
    // Success leaves the message empty, also when parsing stopped early at an argument that is not
    // a flag, such as "stray" or a lone "-".
    EXPECT_EQ(r.message, "");
    Options want;
    row.want(want);
    EXPECT_EQ(Dump(r.options), Dump(want));
  }
}

// The words for infinity and NaN are accepted in the spellings shown, and "-Infinity" is taken as
// a value in spite of its dash. A sign before NaN is an error, which the table of errors covers
// with "+nan".
TEST(ParseFlags, SpecialFloats) {
  EXPECT_TRUE(std::isinf(Parse({"-speed", "-Infinity"}).options.speed));
  EXPECT_TRUE(std::isinf(Parse({"-speed", "inf"}).options.speed));
  EXPECT_TRUE(std::isnan(Parse({"-speed", "NaN"}).options.speed));
}

TEST(ParseFlags, Help) {
  // Help is also found after a valid flag, and a value attached to it, as in "-help=1", makes no
  // difference.
  const std::vector<std::vector<std::string>> rows = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"--church=x", "-h"}, {"-help=1"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const ParseResult r = Parse(args);
    EXPECT_EQ(r.status, ParseStatus::kHelp);
    // The usage text alone, with no error line before it, which sets a request for help apart from
    // a mistake.
    EXPECT_EQ(r.message, Usage());
  }
}

// Each failure gives a single line naming the flag with one dash, however it was typed: "--nope=1"
// is reported as "-nope". Only "bad flag syntax" repeats the argument as given.
TEST(ParseFlags, Errors) {
  struct Row {
    std::vector<std::string> args;
    std::string line;
  };
  // Names are case-sensitive, so "--Pro" is unknown. A hex number needs its exponent: "0x1" fails
  // where "0x1p-2" is accepted. A number that is too large, "1e400", is told apart from a
  // malformed one by "value out of range". An empty value is fine for a string flag but not for a
  // bool, so "-loop=" is an error.
  const Row rows[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"--Pro=x"}, "flag provided but not defined: -Pro"},
      {{"-speed=abc"}, R"(invalid value "abc" for flag -speed: parse error)"},
      {{"--speed", ""}, R"(invalid value "" for flag -speed: parse error)"},
      {{"--speed", " 1"}, R"(invalid value " 1" for flag -speed: parse error)"},
      {{"--speed", "1 "}, R"(invalid value "1 " for flag -speed: parse error)"},
      {{"--speed", "1x"}, R"(invalid value "1x" for flag -speed: parse error)"},
      {{"--speed", "1e"}, R"(invalid value "1e" for flag -speed: parse error)"},
      {{"--speed", "."}, R"(invalid value "." for flag -speed: parse error)"},
      {{"--speed", "0x1"}, R"(invalid value "0x1" for flag -speed: parse error)"},
      {{"--speed", "1__0"}, R"(invalid value "1__0" for flag -speed: parse error)"},
      {{"--speed", "+nan"}, R"(invalid value "+nan" for flag -speed: parse error)"},
      {{"--speed", "1e400"}, R"(invalid value "1e400" for flag -speed: value out of range)"},
      {{"--start", "12"}, R"(invalid value "12" for flag -start: parse error)"},
      {{"--start=abc"}, R"(invalid value "abc" for flag -start: parse error)"},
      {{"--end-on-exit=x"}, R"(invalid boolean value "x" for -end-on-exit: parse error)"},
      {{"-loop="}, R"(invalid boolean value "" for -loop: parse error)"},
      {{"-loop=yes"}, R"(invalid boolean value "yes" for -loop: parse error)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-pro"}, "flag needs an argument: -pro"},
      {{"--church=a", "--speed"}, "flag needs an argument: -speed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(row.args, " ")));
    const ParseResult r = Parse(row.args);
    EXPECT_EQ(r.status, ParseStatus::kError);
    // The comparison is exact, so the message holds the first mistake once, a newline, and then
    // the whole usage text.
    EXPECT_EQ(r.message, row.line + "\n" + Usage());
  }
}

// The full text is spelled out, so a new flag or a changed default has to be entered here too.
// Flags are in alphabetical order, each with its value type unless it is a bool. A default is
// shown only when it is not empty, zero or false: -speed has "(default 1)", while -loop and -start
// have none.
TEST(Usage, ListsEveryFlagSortedWithDefaults) {
  EXPECT_EQ(Usage(),
            "Usage of bridge:\n"
            "  -audio-file string\n"
            "    \traw PCM file (s16le mono 16 kHz) to play as the sermon audio\n"
            "  -audio-mic string\n"
            "    \tcapture a live input with ffmpeg: \"default\" or a device name such as "
            "\"MacBook Pro Microphone\"; \"list\" prints the names ffmpeg sees\n"
            "  -audio-stdin\n"
            "    \tread live raw PCM (s16le mono 16 kHz) from stdin\n"
            "  -check\n"
            "    \ttry ProPresenter, the notes server and the audio source once, print a "
            "checklist and exit (status 0 when all pass)\n"
            "  -church string\n"
            "    \tchurch ID (default \"demo\")\n"
            "  -control string\n"
            "    \trun under the desktop app: serve the local control interface on this loopback "
            "address (e.g. 127.0.0.1:0) and wait for commands\n"
            "  -end-on-exit\n"
            "    \tsend service_ended when the bridge is stopped (default true)\n"
            "  -loop\n"
            "    \t--audio-file: restart at end of file\n"
            "  -pro string\n"
            "    \tProPresenter API address (Settings \u2192 Network port); empty to disable "
            "slides (default \"http://localhost:50001\")\n"
            "  -server string\n"
            "    \tserver address (ws:// or wss://) (default \"ws://localhost:8787\")\n"
            "  -speed float\n"
            "    \t--audio-file playback speed (default 1)\n"
            "  -start duration\n"
            "    \t--audio-file: offset to start from, e.g. 12m30s\n"
            "  -version\n"
            "    \tprint the version and exit\n");
}

}  // namespace
}  // namespace cmd
