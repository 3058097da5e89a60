#include "propresenter/pacer.hpp"

#include <gtest/gtest.h>

#include <optional>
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
  enum {
    kAsk,         // nothing happens
    kRecord,      // an untracked record
    kBeat,        // a heartbeat
    kTracked,     // a record of a followed item
    kSame,        // the check answered: nothing changed
    kChanged,     // the check found a change the stream did not announce
    kFailed,      // the check failed
    kFailedHeard  // the check failed, and a record came meanwhile
  } event;
  std::vector<Due> want;
  std::chrono::milliseconds deadline;  // when it falls due next, after the step
};

void RunSteps(bool heartbeat, const std::vector<Step>& steps) {
  const Pacer::Clock::time_point t0{};
  Pacer p({.settle = 80ms, .stall = 1000ms, .check = 200ms, .heartbeat_grace = 300ms}, heartbeat,
          t0);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.at.count()) + "ms");
    const auto now = t0 + s.at;
    switch (s.event) {
      case Step::kAsk:
        break;
      case Step::kRecord:
        p.Record(now, Pacer::Heard::kOther);
        break;
      case Step::kBeat:
        p.Record(now, Pacer::Heard::kHeartbeat);
        break;
      case Step::kTracked:
        p.Record(now, Pacer::Heard::kTracked);
        break;
      case Step::kSame:
        p.Checked(now, Pacer::Answer::kSame);
        break;
      case Step::kChanged:
        p.Checked(now, Pacer::Answer::kChanged);
        break;
      case Step::kFailed:
        p.Checked(now, Pacer::Answer::kFailed);
        break;
      case Step::kFailedHeard:
        // The loop takes the record once the check is over.
        p.Checked(now, Pacer::Answer::kFailed);
        p.Record(now, Pacer::Heard::kOther);
        break;
    }
    std::vector<Due> got;
    for (Due d = p.Next(now); d != Due::kNothing; d = p.Next(now)) {
      got.push_back(d);
      // Acting on these ends the connection or hands over to a check.
      if (d == Due::kStalled || d == Due::kCheck) break;
    }
    EXPECT_EQ(got, s.want);
    EXPECT_EQ(p.deadline(), t0 + s.deadline);
  }
}

TEST(Pacer, WithTheHeartbeatQuietIsCheckedAndSilenceStalls) {
  RunSteps(true, {
                     {0ms, Step::kAsk, {}, 200ms},
                     // Heartbeats keep the stream alive but do not put off the check.
                     {100ms, Step::kBeat, {}, 200ms},
                     {200ms, Step::kAsk, {Due::kCheck}, 200ms},
                     {210ms, Step::kSame, {}, 410ms},
                     {300ms, Step::kBeat, {}, 410ms},
                     // A burst folds into one report after its last update, and puts off the check.
                     {350ms, Step::kTracked, {}, 430ms},
                     {400ms, Step::kTracked, {}, 480ms},
                     {479ms, Step::kAsk, {}, 480ms},
                     {480ms, Step::kAsk, {Due::kReport}, 600ms},
                     // A change the stream left out is reported as after any update.
                     {600ms, Step::kAsk, {Due::kCheck}, 600ms},
                     {620ms, Step::kChanged, {}, 700ms},
                     {700ms, Step::kAsk, {Due::kReport}, 820ms},
                     // A failed check is tried again; the heartbeat says the stream lives.
                     {820ms, Step::kAsk, {Due::kCheck}, 820ms},
                     {830ms, Step::kFailed, {}, 1030ms},
                     {1030ms, Step::kAsk, {Due::kCheck}, 1030ms},
                     {1040ms, Step::kSame, {}, 1240ms},
                     {1240ms, Step::kAsk, {Due::kCheck}, 1240ms},
                     {1250ms, Step::kSame, {}, 1400ms},
                     // A heartbeat that stops: the stall time after the last record, it is dead.
                     {1399ms, Step::kAsk, {}, 1400ms},
                     {1400ms, Step::kAsk, {Due::kStalled}, 1400ms},
                 });
}

TEST(Pacer, AHeartbeatThatNeverComesIsFollowedAsNone) {
  RunSteps(true, {
                     {200ms, Step::kAsk, {Due::kCheck}, 200ms},
                     {250ms, Step::kSame, {}, 300ms},
                     {300ms, Step::kAsk, {Due::kNoHeartbeat}, 450ms},
                     {450ms, Step::kAsk, {Due::kCheck}, 450ms},
                     // A check that fails before the stall time is only tried again.
                     {460ms, Step::kFailed, {}, 660ms},
                     {660ms, Step::kAsk, {Due::kCheck}, 660ms},
                     {670ms, Step::kSame, {}, 870ms},
                     {870ms, Step::kAsk, {Due::kCheck}, 870ms},
                     {880ms, Step::kSame, {}, 1080ms},
                     // Silence past the stall time is no stall while ProPresenter answers.
                     {1080ms, Step::kAsk, {Due::kCheck}, 1080ms},
                     {1090ms, Step::kSame, {}, 1290ms},
                     {1290ms, Step::kAsk, {Due::kCheck}, 1290ms},
                     // A record that came while the check failed: the stream lives.
                     {1300ms, Step::kFailedHeard, {}, 1500ms},
                     {1500ms, Step::kAsk, {Due::kCheck}, 1500ms},
                     {1510ms, Step::kFailed, {}, 1710ms},
                     {1710ms, Step::kAsk, {Due::kCheck}, 1710ms},
                     {1720ms, Step::kSame, {}, 1920ms},
                     {1920ms, Step::kAsk, {Due::kCheck}, 1920ms},
                     {1930ms, Step::kSame, {}, 2130ms},
                     {2130ms, Step::kAsk, {Due::kCheck}, 2130ms},
                     {2140ms, Step::kFailed, {}, 2340ms},
                     // Silent for the stall time, and the check made after that failed: dead.
                     {2340ms, Step::kAsk, {Due::kCheck}, 2340ms},
                     {2350ms, Step::kFailed, {Due::kStalled}, 2550ms},
                 });
}

TEST(Pacer, AHeartbeatThatComesLateThenStopsStalls) {
  RunSteps(true, {
                     {300ms, Step::kAsk, {Due::kNoHeartbeat, Due::kCheck}, 200ms},
                     {310ms, Step::kSame, {}, 510ms},
                     {400ms, Step::kBeat, {}, 510ms},
                     {510ms, Step::kAsk, {Due::kCheck}, 510ms},
                     {520ms, Step::kSame, {}, 720ms},
                     {1400ms, Step::kAsk, {Due::kStalled}, 720ms},
                 });
}

TEST(Pacer, WithoutTheHeartbeatOnlyAFailedCheckAfterSilenceStalls) {
  RunSteps(false, {
                      {300ms, Step::kAsk, {Due::kCheck}, 200ms},
                      {310ms, Step::kSame, {}, 510ms},
                      {1100ms, Step::kAsk, {Due::kCheck}, 510ms},
                      {1110ms, Step::kFailed, {Due::kStalled}, 1310ms},
                  });
}

TEST(Tally, SaysEachPeriodsCountOnceThePeriodIsOver) {
  struct Row {
    std::chrono::seconds at;
    bool add;
    std::size_t take;                              // what Take says at `at`
    std::optional<std::chrono::seconds> deadline;  // after it
  };
  const Row rows[] = {
      {0s, false, 0, std::nullopt},  {10s, true, 0, 70s},
      {30s, true, 0, 70s},           {69s, false, 0, 70s},
      {70s, false, 2, std::nullopt}, {71s, false, 0, std::nullopt},
      {100s, true, 0, 160s},         {200s, false, 1, std::nullopt},
  };
  const propresenter::Tally::Clock::time_point t0{};
  propresenter::Tally t;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.at.count());
    if (r.add) t.Add(t0 + r.at);
    EXPECT_EQ(t.Take(t0 + r.at, 60s), r.take);
    std::optional<propresenter::Tally::Clock::time_point> want;
    if (r.deadline) want = t0 + *r.deadline;
    EXPECT_EQ(t.deadline(60s), want);
  }
}

}  // namespace
