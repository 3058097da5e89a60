// The control API's route matching: "<method> <target>" per input.
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "control/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const control::Router router = [] {
    control::Router r;
    for (std::string_view p :
         {"GET /v1/status", "PUT /v1/settings", "POST /v1/start", "POST /v1/stop",
          "GET /v1/propresenter/libraries", "GET /v1/propresenter/playlists",
          "GET /v1/propresenter/playlist/{id}", "GET /v1/propresenter/presentation/{uuid}",
          "GET /v1/listeners", "GET /v1/audio"}) {
      r.Add(p);
    }
    return r;
  }();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t space = in.find(' ');
  if (space == std::string_view::npos) return 0;
  const control::Router::Match m = router.Find(in.substr(0, space), in.substr(space + 1));
  if (m.route >= 0) {
    FUZZ_CHECK(!m.wrong_method);
    FUZZ_CHECK(m.vars.size() <= 1);
    for (const auto& v : m.vars) FUZZ_CHECK(!v.empty());
  }
  if (m.wrong_method) FUZZ_CHECK(m.route < 0 && !m.allow.empty());
  return 0;
}
