// Folds a sequence of updates, one per input line ("<item digit><data>"), into the follower's
// state. An update whose data does not read as JSON must change nothing.
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "propresenter/follower.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kNames[] = {"status/slide", "/v1/presentation/slide_index",
                                                "v1/status/layers", "/status/slide", "other"};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  propresenter::State st;
  while (!in.empty()) {
    const std::size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    if (line.empty()) continue;
    const std::string_view name = kNames[static_cast<unsigned char>(line[0]) % 5];
    line.remove_prefix(1);
    const propresenter::Current before = st.current();
    const auto applied = st.apply(propresenter::Update{std::string(name), std::string(line)});
    FUZZ_CHECK(applied.tracked == (name != "other"));
    if (!applied.tracked) FUZZ_CHECK(st.current() == before);
    const propresenter::Current now = st.current();
    FUZZ_CHECK(!now.live || !now.uuid.empty() || !now.text.empty());
  }
  return 0;
}
