#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/duration.hpp"

namespace cmd {

// The command line's settings, with their defaults.
struct Options {
  std::string pro = "http://localhost:50001";
  std::string server = "ws://localhost:8787";
  std::string church = "demo";
  std::string audio_file;
  bool audio_stdin = false;
  std::string audio_mic;
  double speed = 1;
  bool loop = false;
  base::Duration start{0};
  std::string control;
  bool end_on_exit = true;
  // Try each part once, print a checklist and exit instead of running.
  bool check = false;
  // Print the version and exit.
  bool version = false;
};

enum class ParseStatus { kOk, kHelp, kError };

struct ParseResult {
  ParseStatus status = ParseStatus::kOk;
  Options options;
  // What to print on standard error for kHelp (the flag list) and kError (the error line, then the
  // flag list); empty for kOk.
  std::string message;
};

// Parses `args` (the arguments after the program name). A flag is -name or --name, with its value
// after "=" or as the next argument; a bool flag alone means true and takes a value only after
// "=". The first non-flag argument or a bare "--" ends the flags.
ParseResult ParseFlags(std::span<const std::string> args);

// The flag list with usage texts and defaults.
std::string Usage();

}  // namespace cmd
