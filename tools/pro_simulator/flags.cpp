#include "flags.hpp"

#include <charconv>
#include <cstdlib>
#include <iostream>

#include "base/text.hpp"

namespace simulator {

namespace {

constexpr const char* kUsage =
    "usage: pro-simulator [--port 50001] [--file CONTENT.json] [--every 4s] [--loop]\n"
    "                     [--presentation UUID] [--no-heartbeat] [--miss-updates 0.3]\n"
    "                     [--late-index 150ms] [--silent-heartbeat] [--refuse-heartbeat 404:BODY]\n"
    "  a ProPresenter stand-in on 127.0.0.1 that shows the slides of one presentation from\n"
    "  --file (default: the demo sermon installed with it);\n"
    "  --every advances on a timer (default: only by hand), --loop starts again after the last\n"
    "  slide. On a terminal: space or n next, p previous, b blank, c clear, s show, q quit;\n"
    "  otherwise lines on standard input: next, prev, blank, clear, show, quit.\n"
    "  --no-heartbeat plays an older ProPresenter that refuses timer/system_time, and\n"
    "  --refuse-heartbeat refuses it with that status and body instead.\n"
    "  A forgetful ProPresenter: --miss-updates leaves that share of changes off the update\n"
    "  stream (the same ones each run), --late-index sends the slide's index that late,\n"
    "  --silent-heartbeat accepts timer/system_time and never sends it.\n";

}  // namespace

std::optional<int> ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name.starts_with("--")) name.erase(0, 1);
    const auto take = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < argc) return std::string(argv[++i]);
      std::cerr << "pro-simulator: missing value for " << argv[i] << "\n" << kUsage;
      return std::nullopt;
    };
    // A duration of zero or more for `flag`; nullopt once the reason is said.
    const auto take_duration = [&](const char* flag) -> std::optional<base::Duration> {
      auto v = take();
      if (!v) return std::nullopt;
      auto d = base::ParseDuration(*v);
      if (!d || d->count() < 0) {
        std::cerr << "pro-simulator: bad duration " << base::Quote(*v) << " for " << flag << "\n";
        return std::nullopt;
      }
      return *d;
    };
    if (name == "-h" || name == "-help") {
      std::cout << kUsage;
      return 0;
    } else if (name == "-loop") {
      if (value && *value != "true" && *value != "false") {
        std::cerr << "pro-simulator: --loop takes true or false\n";
        return 2;
      }
      o.loop = !value || *value == "true";
    } else if (name == "-no-heartbeat" && !value) {
      o.heartbeat = false;
    } else if (name == "-silent-heartbeat" && !value) {
      o.silent_heartbeat = true;
    } else if (name == "-miss-updates") {
      auto v = take();
      if (!v) return 2;
      // strtod: libc++ reads no floating point with from_chars before version 17.
      char* end = nullptr;
      const double share = std::strtod(v->c_str(), &end);
      if (v->empty() || *end != '\0' || !(share >= 0 && share <= 1)) {
        std::cerr << "pro-simulator: --miss-updates takes a share from 0 to 1, not "
                  << base::Quote(*v) << "\n";
        return 2;
      }
      o.miss_updates = share;
    } else if (name == "-late-index") {
      auto d = take_duration("--late-index");
      if (!d) return 2;
      o.late_index = *d;
    } else if (name == "-refuse-heartbeat") {
      auto v = take();
      if (!v) return 2;
      const std::string_view text = *v;
      const std::string_view code = text.substr(0, text.find(':'));
      int status = 0;
      auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
      if (ec != std::errc() || end != code.data() + code.size() || status < 400 || status > 599) {
        std::cerr << "pro-simulator: --refuse-heartbeat takes STATUS:BODY with a status from 400 "
                     "to 599, not "
                  << base::Quote(*v) << "\n";
        return 2;
      }
      o.refusal_status = status;
      o.refusal_body = code.size() < text.size() ? std::string(text.substr(code.size() + 1)) : "";
    } else if (name == "-port") {
      auto v = take();
      if (!v) return 2;
      unsigned port = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
      if (ec != std::errc() || end != v->data() + v->size() || port > 65535) {
        std::cerr << "pro-simulator: bad port " << base::Quote(*v) << "\n";
        return 2;
      }
      o.port = static_cast<std::uint16_t>(port);
    } else if (name == "-file") {
      auto v = take();
      if (!v) return 2;
      o.file = *v;
    } else if (name == "-every") {
      auto d = take_duration("--every");
      if (!d) return 2;
      o.every = *d;
    } else if (name == "-presentation") {
      auto v = take();
      if (!v) return 2;
      o.presentation = *v;
    } else {
      std::cerr << "pro-simulator: unknown flag " << argv[i] << "\n" << kUsage;
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace simulator
