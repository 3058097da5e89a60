// The .env line reader over each line of the input.
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "check.hpp"
#include "dotenv/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const std::size_t nl = in.find('\n');
    const std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    const auto kv = dotenv::ParseLine(line);
    if (!kv) continue;
    FUZZ_CHECK(!kv->first.empty() && !kv->second.empty());
    FUZZ_CHECK(kv->first.find('=') == std::string_view::npos);
    FUZZ_CHECK(kv->first.find('\0') == std::string_view::npos);
    FUZZ_CHECK(kv->second.find('\0') == std::string_view::npos);
    FUZZ_CHECK(base::TrimSpace(kv->first) == kv->first);
  }
  return 0;
}
