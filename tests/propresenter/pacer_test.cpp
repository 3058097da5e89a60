#include "propresenter/pacer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using propresenter::Pacer;
using Due = Pacer::Due;

// One step of a table: at `at` (from the stream's opening), something happens, then the pacer is
// asked what is due until it says nothing; `want` is what it said, in order.
struct Step {
  std::chrono::milliseconds at;
  enum { kRecord, kTracked, kUnchanged, kChanged, kAsk } event;
  std::vector<Due> want;
  std::chrono::milliseconds deadline;  // when it falls due next, after the step
};

void RunSteps(bool heartbeat, const std::vector<Step>& steps) {
  const Pacer::Clock::time_point t0{};
  Pacer p({.settle = 80ms, .stall = 1000ms}, heartbeat, t0);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.at.count()) + "ms");
    const auto now = t0 + s.at;
    switch (s.event) {
      case Step::kRecord:
        p.Record(now, false);
        break;
      case Step::kTracked:
        p.Record(now, true);
        break;
      case Step::kUnchanged:
        p.Checked(now, false);
        break;
      case Step::kChanged:
        p.Checked(now, true);
        break;
      case Step::kAsk:
        break;
    }
    std::vector<Due> got;
    for (Due d = p.Next(now); d != Due::kNothing; d = p.Next(now)) {
      got.push_back(d);
      // Acting on these ends the connection or hands over to a check.
      if (d == Due::kStalled || d == Due::kMissed || d == Due::kCheck) break;
    }
    EXPECT_EQ(got, s.want);
    EXPECT_EQ(p.deadline(), t0 + s.deadline);
  }
}

TEST(Pacer, SettlesBurstsAndTimesTheStallWithTheHeartbeat) {
  RunSteps(true, {
                     {0ms, Step::kAsk, {}, 1000ms},
                     // Heartbeats keep the stream alive and report nothing.
                     {900ms, Step::kRecord, {}, 1900ms},
                     {1800ms, Step::kRecord, {}, 2800ms},
                     // A burst folds into one report after its last update.
                     {1850ms, Step::kTracked, {}, 1930ms},
                     {1900ms, Step::kTracked, {}, 1980ms},
                     {1979ms, Step::kAsk, {}, 1980ms},
                     {1980ms, Step::kAsk, {Due::kReport}, 2900ms},
                     // A heartbeat during the settle time does not postpone the report.
                     {2000ms, Step::kTracked, {}, 2080ms},
                     {2050ms, Step::kRecord, {}, 2080ms},
                     {2080ms, Step::kAsk, {Due::kReport}, 3050ms},
                     // Silence: with the heartbeat asked for, the stream is dead.
                     {3049ms, Step::kAsk, {}, 3050ms},
                     {3050ms, Step::kAsk, {Due::kStalled}, 3050ms},
                 });
}

TEST(Pacer, WithoutTheHeartbeatSilenceIsChecked) {
  RunSteps(false, {
                      {1000ms, Step::kAsk, {Due::kCheck}, 1000ms},
                      // Nothing changed: quiet but alive, wait again.
                      {1100ms, Step::kUnchanged, {}, 2100ms},
                      {2100ms, Step::kAsk, {Due::kCheck}, 2100ms},
                      // The check found a change: reported after the settle time, then missed.
                      {2200ms, Step::kChanged, {}, 2280ms},
                      {2250ms, Step::kTracked, {}, 2330ms},
                      {2330ms, Step::kAsk, {Due::kReport, Due::kMissed}, 3250ms},
                  });
}

}  // namespace
