// The notes server's messages as the bridge decodes them.
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "events/events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto e = events::Decode(text);
  if (e) FUZZ_CHECK(e->type.size() <= text.size());
  return 0;
}
