// Windows limits a process's handles by memory alone (see tests/windows.cmake).
#if defined(_WIN32)
#else

#include "cmd/descriptors.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/in_child.hpp"

namespace {

// Each row lowers the limits of a child of its own (lowering needs no privilege) and raises the
// soft one from there.
TEST(Descriptors, TheSoftLimitRisesToTheHardOneUpToTheCap) {
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  struct Row {
    rlim_t soft, hard;
    std::uint64_t want;
  };
  const Row rows[] = {
      {64, 1000, 1000},    // the hard limit
      {256, 9000, 4096},   // capped
      {5000, 9000, 5000},  // already above the cap: left alone
      {64, 64, 64},        // nothing to raise
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("soft {} hard {}", r.soft, r.hard));
    if (r.hard > now.rlim_max) {
      GTEST_LOG_(INFO) << "hard limit " << now.rlim_max << " is below this row";
      continue;
    }
    support::InChild([&]() -> std::string {
      const rlimit set{r.soft, r.hard};
      if (::setrlimit(RLIMIT_NOFILE, &set) != 0) return "setrlimit failed";
      const std::uint64_t got = cmd::RaiseDescriptorLimit();
      rlimit after{};
      ::getrlimit(RLIMIT_NOFILE, &after);
      if (got != r.want || after.rlim_cur != r.want) {
        return fmt::format("got {} (in force {}), want {}", got, after.rlim_cur, r.want);
      }
      return "";
    });
  }
}

}  // namespace

#endif
