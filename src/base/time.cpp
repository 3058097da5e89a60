#include "base/time.hpp"

#include <fmt/format.h>

namespace base {

std::string FormatRFC3339(SysTime t) {
  using namespace std::chrono;
  // Days and the rest are split in the clock's own units, floored by hand: floor<days> and the
  // way back to nanoseconds overflow within a day of the earliest representable instant.
  using Tick = SysTime::duration;
  constexpr Tick::rep kDay = duration_cast<Tick>(days(1)).count();
  const Tick::rep ticks = t.time_since_epoch().count();
  Tick::rep day = ticks / kDay;
  Tick::rep in_day = ticks % kDay;
  if (in_day < 0) {
    in_day += kDay;
    --day;
  }
  const year_month_day ymd{sys_days{days(day)}};
  auto rest = duration_cast<nanoseconds>(Tick(in_day));
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), h.count(), m.count(), s.count());
  if (auto frac = rest.count(); frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  out += "Z";
  return out;
}

}  // namespace base
