#include "flags.hpp"

#include <charconv>
#include <iostream>

#include "base/text.hpp"

namespace simulator {

namespace {

constexpr const char* kUsage =
    "usage: pro-simulator [--port 50001] [--file CONTENT.json] [--every 4s] [--loop]\n"
    "                     [--presentation UUID] [--no-heartbeat]\n"
    "  a ProPresenter stand-in on 127.0.0.1 that shows the slides of one presentation from\n"
    "  --file (default: the demo sermon installed with it);\n"
    "  --every advances on a timer (default: only by hand), --loop starts again after the last\n"
    "  slide. On a terminal: space or n next, p previous, b blank, c clear, s show, q quit;\n"
    "  otherwise lines on standard input: next, prev, blank, clear, show, quit.\n"
    "  --no-heartbeat plays an older ProPresenter that refuses timer/system_time.\n";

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
      auto v = take();
      if (!v) return 2;
      auto d = base::ParseDuration(*v);
      if (!d || d->count() < 0) {
        std::cerr << "pro-simulator: bad duration " << base::Quote(*v) << " for --every\n";
        return 2;
      }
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
