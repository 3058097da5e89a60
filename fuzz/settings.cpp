// The control interface's settings decoder; what it accepts must go out again as valid JSON.
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "base/wire_json.hpp"
#include "check.hpp"
#include "control/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto s = control::DecodeSettings(body);
  if (!s) return 0;
  const std::string wire = base::WireJSON(control::ToJSON(*s));
  boost::system::error_code ec;
  (void)boost::json::parse(wire, ec);  // strict: valid UTF-8 too
  FUZZ_CHECK(!ec);
  return 0;
}
