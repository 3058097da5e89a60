// The command line: the input's NUL-separated parts are the arguments.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "cmd/flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const std::size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
  }
  const cmd::ParseResult r = cmd::ParseFlags(args);
  FUZZ_CHECK((r.status == cmd::ParseStatus::kOk) == r.message.empty());
  return 0;
}
