/*
 * Parses the command line into an Options with the syntax and error wording of Go's flag package,
 * and builds the usage text. One table, kFlags, drives both: each row ties a name to a pointer to
 * an Options member, and the member's type decides how a value is parsed, whether the flag can
 * stand alone and which type word is shown. ParseFlags looks up the row and stores through Set;
 * the first problem ends the parsing, and Fail returns the reason with the usage text below it.
 */
#include "cmd/flags.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"

namespace cmd {
namespace {

using Field = std::variant<std::string Options::*, bool Options::*, double Options::*,
                           base::Duration Options::*>;

struct Flag {
  std::string_view name;
  // The alternative held here picks the branch in Set and in Describe. Both treat whatever is not
  // a string, bool or double as a duration, so a new type in Field needs its own branch in each.
  Field field;
  std::string_view usage;
};

// Sorted by name: Usage lists them in this order.
constexpr std::array<Flag, 13> kFlags{{
    {"audio-file", &Options::audio_file,
     "raw PCM file (s16le mono 16 kHz) to play as the sermon audio"},
    {"audio-mic", &Options::audio_mic,
     "capture a live input with ffmpeg: \"default\" or a device name such as \"MacBook Pro "
     "Microphone\"; \"list\" prints the names ffmpeg sees"},
    {"audio-stdin", &Options::audio_stdin, "read live raw PCM (s16le mono 16 kHz) from stdin"},
    {"check", &Options::check,
     "try ProPresenter, the notes server and the audio source once, print a checklist and exit "
     "(status 0 when all pass)"},
    {"church", &Options::church, "church ID"},
    {"control", &Options::control,
     "run under the desktop app: serve the local control interface on this loopback address "
     "(e.g. 127.0.0.1:0) and wait for commands"},
    {"end-on-exit", &Options::end_on_exit, "send service_ended when the bridge is stopped"},
    {"loop", &Options::loop, "--audio-file: restart at end of file"},
    {"pro", &Options::pro,
     "ProPresenter API address (Settings \u2192 Network port); empty to disable slides"},
    {"server", &Options::server, "server address (ws:// or wss://)"},
    {"speed", &Options::speed, "--audio-file playback speed"},
    {"start", &Options::start, "--audio-file: offset to start from, e.g. 12m30s"},
    {"version", &Options::version, "print the version and exit"},
}};

// Matches whole names only, so an abbreviation is an unknown flag. The pointer leads into the
// constant table and stays valid; null means no such flag.
const Flag* Find(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool IsBool(const Flag& f) {
  return std::holds_alternative<bool Options::*>(f.field);
}

// Takes these spellings only: "yes", "on" and "tRUE" give nullopt, which Set reports as a parse
// error.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
// Sets the one bit in which ASCII capitals and small letters differ. It alters some other
// characters too, but a result that is a small letter can come only from that letter in either
// case, which is all the comparisons here need.
char Lower(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}
bool IsHexLetter(char c) {
  return Lower(c) >= 'a' && Lower(c) <= 'f';
}

// Whether each underscore in the number `s` stands between two digits (or a base prefix and a
// digit), the only places a Go number literal allows one.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A base prefix counts as a digit, so "0x_1f" is allowed.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  // "1_000" passes. "_1" and "1__0" fail at the underscore that has no digit before it, "1_.5"
  // fails at the dot, and "1_" fails at the final return.
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && IsHexLetter(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Whether `s`, in full, is a decimal or hexadecimal number as Go's strconv.ParseFloat reads one
// (not counting inf and NaN).
bool IsFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  // Asks for at least one character after the prefix. A bare "0x" is therefore scanned as decimal,
  // stops at the x and is refused as not fully read.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false;
  bool saw_dot = false;
  bool saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // The second dot ends the mantissa, and the test for unread characters below then refuses
      // the text.
      if (saw_dot) break;
      saw_dot = true;
    } else if (IsDigit(c) || (hex && IsHexLetter(c))) {
      saw_digits = true;
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  // In a hexadecimal mantissa e is a digit, so the exponent is marked by p: "0x1p-2" is 0.25,
  // while "1e3" is 1000. The marker and its optional sign must be followed by a digit.
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its p exponent
  }
  if (i != s.size()) return false;
  // The scan above only notes that underscores occur; their places are checked here, over the
  // whole text.
  return !underscores || UnderscoresOK(s);
}

// Only `s` is folded, so `lower` must already be in small letters.
bool EqualFoldASCII(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() &&
         std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// The value of `s` as strconv.ParseFloat reads it, or the flag package's reason for refusing it.
std::variant<double, std::string_view> ParseFloat(std::string_view s) {
  constexpr std::string_view kParse = "parse error";
  std::string_view body = s;
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  if (EqualFoldASCII(body, "inf") || EqualFoldASCII(body, "infinity")) return sign * HUGE_VAL;
  // Compared with the whole of `s`, not with `body`: a signed "+nan" gets past this line and is
  // refused for having no digits, whereas "-inf" is accepted with its sign.
  if (EqualFoldASCII(s, "nan")) return std::nan("");
  if (!IsFloatSyntax(s)) return kParse;
  std::string digits;
  // strtod does not know underscores, so they are dropped, but only after the syntax check has
  // approved their places.
  std::copy_if(s.begin(), s.end(), std::back_inserter(digits), [](char c) { return c != '_'; });
  // strtod reads this syntax exactly (the program never changes LC_NUMERIC from "C").
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(digits.c_str(), &end);
  if (end != digits.c_str() + digits.size()) return kParse;
  // Underflow also sets ERANGE, but ParseFloat accepts it as the nearest value (zero or subnormal).
  if (errno == ERANGE && std::isinf(v)) return std::string_view("value out of range");
  return v;
}

// Stores `value` into the field of `f`; on failure returns the reason, as the flag package words
// it.
std::optional<std::string_view> Set(Options& o, const Flag& f, std::string_view value) {
  constexpr std::string_view kParse = "parse error";
  // Each branch assigns only once its value has parsed, so a refused value leaves the field as it
  // was.
  return std::visit(
      [&](auto member) -> std::optional<std::string_view> {
        using T = std::remove_reference_t<decltype(o.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          o.*member = std::string(value);
        } else if constexpr (std::is_same_v<T, bool>) {
          const auto b = ParseBool(value);
          if (!b) return kParse;
          o.*member = *b;
        } else if constexpr (std::is_same_v<T, double>) {
          const auto v = ParseFloat(value);
          if (const auto* reason = std::get_if<std::string_view>(&v)) return *reason;
          o.*member = std::get<double>(v);
        } else {
          auto d = base::ParseDuration(value);
          if (!d) return kParse;
          o.*member = *d;
        }
        return std::nullopt;
      },
      f.field);
}

// The type word after the flag's name in the list, and its default when that is not the zero
// value of its type.
struct Described {
  // Empty for a bool, which needs no value; Usage then prints the name alone.
  std::string_view type;
  std::optional<std::string> default_text;
};

Described Describe(const Flag& f) {
  // Defaults are read from a default-constructed Options, so a changed initializer there shows up
  // in the usage text without an edit here.
  static const Options defaults;
  return std::visit(
      [](auto member) -> Described {
        const auto& v = defaults.*member;
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (v.empty()) return {"string", std::nullopt};
          return {"string", base::Quote(v)};
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v) return {"", std::nullopt};
          return {"", "true"};
        } else if constexpr (std::is_same_v<T, double>) {
          if (v == 0) return {"float", std::nullopt};
          return {"float", fmt::format("{}", v)};
        } else {
          if (v.count() == 0) return {"duration", std::nullopt};
          return {"duration", base::FormatDuration(v)};
        }
      },
      f.field);
}

// The options parsed so far stay in the result, so a caller has to look at the status before using
// them.
ParseResult Fail(ParseResult r, std::string line) {
  r.status = ParseStatus::kError;
  r.message = std::move(line) + "\n" + Usage();
  return r;
}

}  // namespace

ParseResult ParseFlags(std::span<const std::string> args) {
  ParseResult r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first argument that is not a flag ends the parsing, and so does a lone "-". What follows
    // is not read and raises no error.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name(arg);
    name.remove_prefix(1);
    if (name[0] == '-') {
      if (name.size() == 1) break;  // "--"
      name.remove_prefix(1);
    }
    // Refuses "---x" and "-=x", which leave no usable name after one or two dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(std::move(r), "bad flag syntax: " + arg);
    }
    // Unset and empty differ: "-pro=" gives an empty value, which turns slides off, while "-pro"
    // alone takes the next argument.
    std::optional<std::string_view> value;
    // A name cannot start with "=", so the search begins after its first character.
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      // Only the first "=" splits, so "-server=a=b" gives the value "a=b". The value is cut out
      // before `name` is shortened, since both come from the same view.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // Reached only for names that are not in the table. Help has its own status, so the caller
      // can tell it from an error.
      if (name == "help" || name == "h") {
        r.status = ParseStatus::kHelp;
        r.message = Usage();
        return r;
      }
      return Fail(std::move(r), fmt::format("flag provided but not defined: -{}", name));
    }
    // A bool never takes the next argument. With "-loop false", loop becomes true and "false", not
    // being a flag, ends the parsing; turning it off takes "-loop=false".
    if (IsBool(*flag)) {
      if (!value) value = "true";
      if (const auto reason = Set(r.options, *flag, *value)) {
        return Fail(std::move(r), fmt::format("invalid boolean value {} for -{}: {}",
                                              base::Quote(*value), name, *reason));
      }
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) {
        return Fail(std::move(r), fmt::format("flag needs an argument: -{}", name));
      }
      // Takes the next argument whatever it looks like, so "-church --loop" sets the church to
      // "--loop". The increment keeps the outer loop from reading it again as a flag.
      value = args[++i];
    }
    if (const auto reason = Set(r.options, *flag, *value)) {
      return Fail(std::move(r), fmt::format("invalid value {} for flag -{}: {}",
                                            base::Quote(*value), name, *reason));
    }
  }
  return r;
}

std::string Usage() {
  std::string out = "Usage of bridge:\n";
  for (const Flag& f : kFlags) {
    // The type word and the default both come from the Options member, so the table row holds only
    // the name and the explanation.
    const Described d = Describe(f);
    out += fmt::format("  -{}", f.name);
    if (!d.type.empty()) out += fmt::format(" {}", d.type);
    out += fmt::format("\n    \t{}", f.usage);
    if (d.default_text) out += fmt::format(" (default {})", *d.default_text);
    out += '\n';
  }
  return out;
}

}  // namespace cmd
