// What a run tells of itself: the summary that ends its log, and the lines on its audio's health,
// with the loopback ProPresenter and notes server.

#include <gtest/gtest.h>

#include <regex>

#include "audio/push_source.hpp"
#include "bridge/tally.hpp"
#include "standins/notes_server.hpp"
#include "standins/propresenter_server.hpp"
#include "support/pcm.hpp"
#include "support/run_harness.hpp"

namespace {

using namespace std::chrono_literals;
using bridge::EventKind;
using bridge::RunTally;
using Clock = RunTally::Clock;

// Whether `line` is `pattern`, where "HH:MM:SS" stands for a time of day and "*" for any text.
bool Matches(const std::string& pattern, const std::string& line) {
  std::string re;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 8, "HH:MM:SS") == 0) {
      re += R"(\d\d:\d\d:\d\d)";
      i += 7;
    } else if (pattern[i] == '*') {
      re += ".*";
    } else if (std::string_view("\\^$.|?+()[]{}").find(pattern[i]) != std::string_view::npos) {
      re += std::string("\\") + pattern[i];
    } else {
      re += pattern[i];
    }
  }
  return std::regex_match(line, std::regex(re));
}

void ExpectLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(Matches(want[i], got[i])) << "want " << want[i] << "\n got " << got[i];
  }
}

const audio::Chunk kZeros(audio::kChunkBytes, 0);
// A square wave at -9 dBFS.
const audio::Chunk kTone = support::Pcm({11264, -11264});

std::string SlideText(const std::string& id) {
  return R"({"type":"slide","data":{"id":")" + id + R"("}})";
}
const std::string kEnded = R"({"type":"service_ended","data":{"at":"2026-11-19T21:50:14Z"}})";

TEST(RunTally, SummarisesWhatTheRunDid) {
  const Clock::time_point t0{};
  const auto wall = std::chrono::system_clock::now();
  {
    SCOPED_TRACE("nothing reached");
    RunTally t;
    t.Begin(t0, wall, {.pro = false, .audio = false});
    t.Finish(t0 + 90s);
    ExpectLines(t.Summary(t0 + 95s),
                {"summary: ran 1m30s, from HH:MM:SS to HH:MM:SS",
                 "summary: 0 slides sent; no end of service was sent", "summary: no audio source",
                 "summary: reconnections: notes server never reached, "
                 "ProPresenter not followed"});
  }
  {
    SCOPED_TRACE("a service");
    RunTally t;
    t.Begin(t0, wall, {.pro = true, .audio = true, .live_audio = true});
    for (bool up : {true, false, true}) {
      t.Note(bridge::Event{.kind = EventKind::kServer, .connected = up});
      t.Note(bridge::Event{.kind = EventKind::kProPresenter, .connected = up});
    }
    t.Note(bridge::Event{.kind = EventKind::kProPresenter, .connected = true});
    // Two slides, the second resent on a new connection; audio with three drops in a row and
    // 20 chunks of zeros.
    EXPECT_FALSE(t.Wrote(false, SlideText("u1"), wall));
    EXPECT_FALSE(t.Wrote(false, SlideText("u2"), wall));
    EXPECT_FALSE(t.Wrote(false, SlideText("u2"), wall));
    Clock::time_point now = t0;
    for (int i = 0; i < 100; ++i, now += 100ms) {
      EXPECT_TRUE(t.Chunk(i < 80 ? kTone : kZeros, now).size() == (i == 99 ? 1u : 0u)) << i;
      const bool taken = i < 10 || i > 12;
      t.Queued(taken);
      if (taken) EXPECT_FALSE(t.Wrote(true, "pcm", wall));
    }
    t.Note(bridge::Event{.kind = EventKind::kEnded});
    EXPECT_TRUE(t.Wrote(false, kEnded, wall)) << "the end marker's end of the service";
    EXPECT_FALSE(t.Wrote(false, kEnded, wall)) << "only the first";
    EXPECT_EQ(t.slides_sent(), 2);
    EXPECT_EQ(t.chunks_sent(), 97);
    ExpectLines(t.Summary(now + 400ms),
                {"summary: ran 10.4s, from HH:MM:SS to HH:MM:SS",
                 "summary: 2 slides sent; the service ended at HH:MM:SS (moved past the end "
                 "marker)",
                 "summary: audio 10s produced, 9.7s sent (97.0%), 3 chunks dropped; 1 gaps, the "
                 "longest 300ms",
                 "summary: audio states: no_signal 500ms, silent 0s, clipping 0s, stalled 0s",
                 "summary: reconnections: notes server 1, ProPresenter 2"});
    // The recent levels for a meter: the last second, numbered from 1.
    ASSERT_EQ(t.recent().size(), RunTally::kRecentLevels);
    EXPECT_EQ(t.recent().back().seq, 100);
    EXPECT_EQ(t.recent().back().peak_dbfs, audio::kFloorDbfs);
  }
}

class SummaryRun : public ::testing::Test, protected support::RunHarness {
 protected:
  void SetUp() override {
    pro.Set("/v1/status/slide", 200, R"({"current":{"text":"Welcome","notes":"","uuid":"u1"}})");
    pro.Set("/v1/presentation/slide_index", 200, Index(0));
    pro.Set("/v1/status/layers", 200, R"({"slide":true})");
  }
  static std::string Index(int i) {
    return R"({"presentation_index":{"index":)" + std::to_string(i) +
           R"(,"presentation_id":{"uuid":"p-1","name":"Sunday"}}})";
  }
  // The log lines from the first that starts with `prefix` on.
  std::vector<std::string> From(std::size_t first, std::string_view prefix) const {
    std::vector<std::string> out;
    for (std::size_t i = first; i < logs.size(); ++i) {
      if (out.empty() && !logs[i].starts_with(prefix)) continue;
      out.push_back(logs[i]);
    }
    return out;
  }

  standins::ProPresenterServer pro{io.get_executor()};
  standins::NotesServer notes{io.get_executor()};
  std::shared_ptr<audio::PushSource> audio = std::make_shared<audio::PushSource>(io.get_executor());
};

TEST_F(SummaryRun, TheEndOfTheServiceAndTheStopEachLogTheSummary) {
  bridge::Config cfg = Cfg(notes.url(), "grace");
  cfg.pro_url = pro.url();
  cfg.audio = audio;
  cfg.end_on_exit = true;
  cfg.selection = [] { return bridge::Selection{"p-1", 0}; };
  auto tally = std::make_shared<RunTally>();
  cfg.tally = tally;
  auto run = Start(cfg);
  ASSERT_TRUE(Until([&] { return pro.stream_open() && tally->slides_sent() == 1; }));

  // A dead input: zeros, one chunk after the other.
  for (int i = 0; i < 25; ++i) {
    audio->Push(kZeros);
    ASSERT_TRUE(Until([&] { return tally->chunks_sent() == i + 1; }));
  }
  EXPECT_EQ(Logged("audio: no signal for 2s (every sample is zero): check the microphone "
                   "permission (README), the mute switch and the input device"),
            1u);
  audio->Push(kTone);
  audio->Push(kTone);
  audio->Push(kTone);
  audio->Push(kTone);
  audio->Push(kTone);
  ASSERT_TRUE(Until([&] { return tally->chunks_sent() == 30; }));
  EXPECT_EQ(Logged("audio: signal back, level -9 dBFS"), 1u);
  // Then the source delivers nothing: after 2 s it has stalled, and the next chunk ends that.
  ASSERT_TRUE(
      Until([&] { return Logged("audio: stalled (nothing from the source for 2s)") == 1; }));
  audio->Push(kTone);
  ASSERT_TRUE(Until([&] { return Logged("audio: audio back, level -9 dBFS") == 1; }));

  // Past the end marker: the service is over, and its summary follows the end of the service.
  const std::size_t before = logs.size();
  pro.SetItem("status/slide", R"({"current":{"text":"After","notes":"","uuid":"u2"}})");
  pro.SetItem("presentation/slide_index", Index(1));
  ASSERT_TRUE(Until([&] { return Logged("summary: reconnections") == 1; }));
  ExpectLines(From(before, "summary: "),
              {"summary: ran *, from HH:MM:SS to HH:MM:SS",
               "summary: 1 slides sent; the service ended at HH:MM:SS (moved past the end marker)",
               "summary: audio 3.1s produced, 3.1s sent (100.0%), 0 chunks dropped; *",
               "summary: audio states: no_signal *, silent 0s, clipping 0s, stalled *",
               "summary: reconnections: notes server 0, ProPresenter 0"});

  // The stop ends the run with the whole summary, last in its log.
  ASSERT_TRUE(Stop(*run));
  EXPECT_EQ(Logged("summary: reconnections"), 2u);
  const std::vector<std::string> last(logs.end() - 5, logs.end());
  EXPECT_TRUE(
      Matches("summary: 1 slides sent; the service ended at HH:MM:SS (moved past the "
              "end marker)",
              last[1]))
      << last[1];
  EXPECT_TRUE(last[4].starts_with("summary: reconnections: ")) << last[4];
}

}  // namespace
