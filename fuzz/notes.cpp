// Note tags from slide notes.
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "check.hpp"
#include "notes/notes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const events::Extras extras = notes::Extract(text);
  for (const auto& [name, value] : extras) {
    FUZZ_CHECK(notes::allowed(name));
    FUZZ_CHECK(value.size() <= text.size());
  }
  (void)notes::WouldSend(text, extras);
  return 0;
}
