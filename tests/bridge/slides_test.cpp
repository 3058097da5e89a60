// A whole run with the loopback ProPresenter and notes server.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "standins/notes_server.hpp"
#include "standins/propresenter_server.hpp"
#include "support/run_harness.hpp"

namespace {

using namespace std::chrono_literals;

// The arguments go into the JSON unescaped, so callers must pass text that is already valid inside
// a JSON string. A backslash followed by n in the notes becomes a line break only when the bridge
// parses the record.
std::string SlideJSON(const std::string& uuid, const std::string& text, const std::string& notes) {
  return R"({"current":{"text":")" + text + R"(","notes":")" + notes + R"(","uuid":")" + uuid +
         R"("}})";
}
using support::IndexJSON;

// Runs a bridge between a loopback ProPresenter and a loopback notes server. The harness is a base
// class, so its io loop exists before the two servers that are built on it. Tests adjust cfg first
// and then call Start(), since the run is started from cfg as it stands at that moment.
class SlidesRun : public ::testing::Test, protected support::RunHarness {
 protected:
  void SetUp() override {
    // The first slide, its index and the layers must be in place before a run starts, as the
    // bridge reports the slide it finds on connecting.
    pro.Set("/v1/status/slide", 200, SlideJSON("u1", "Welcome", ""));
    pro.Set("/v1/presentation/slide_index", 200, IndexJSON(0));
    pro.Set("/v1/status/layers", 200, R"({"slide":true})");
    cfg = Cfg(notes.url(), "grace");
    cfg.pro_url = pro.url();
  }
  using RunHarness::Start;
  // Declaring this overload hides the harness's Start, which is why that one is brought in by
  // name.
  void Start() { run = Start(cfg); }
  // Moves the presenter to slide `index` with `uuid`, `text` and `notes`.
  void Show(int index, const std::string& uuid, const std::string& text,
            const std::string& notes = "") {
    // Slide and index are two records, set one after the other, so the bridge has to pair them
    // itself.
    pro.SetItem("status/slide", SlideJSON(uuid, text, notes));
    pro.SetItem("presentation/slide_index", IndexJSON(index));
  }
  std::vector<std::string> Texts(std::size_t conn) { return RunHarness::Texts(notes, conn); }

  standins::ProPresenterServer pro{io.get_executor()};
  standins::NotesServer notes{io.get_executor()};
  bridge::Config cfg;
  std::shared_ptr<RunHandle> run;
};

TEST_F(SlidesRun, SlideChangesReachTheServerAsExactJSON) {
  Start();
  // Waits for the stream as well as the first slide, so that the next change is made while the
  // bridge is listening.
  ASSERT_TRUE(Until([&] { return Texts(0).size() == 1 && pro.stream_open(); }));
  EXPECT_EQ(Count(bridge::EventKind::kProPresenter, true), 1u);
  Show(1, "u2", "For God so loved <the> world",
       R"(@verse: John 3:16\n@link: https://x.org/a?b=1&c=2)");
  ASSERT_TRUE(Until([&] { return Texts(0).size() == 2; }));
  const std::regex want(
      R"(\{"type":"slide","data":\{"id":"u2","index":1,"text":"For God so loved \\u003cthe\\u003e world",)"
      R"("presentation":"Sunday","extras":\{"link":"https://x.org/a\?b=1\\u0026c=2","verse":"John 3:16"\},)"
      R"("at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z"\}\})");
  EXPECT_TRUE(std::regex_match(Texts(0)[1], want)) << Texts(0)[1];
  EXPECT_TRUE(Texts(0)[0].find(R"("id":"u1","index":0,"text":"Welcome")") != std::string::npos);
  ASSERT_TRUE(Stop(*run));
  EXPECT_FALSE(*run->result);
  EXPECT_FALSE(pro.stream_open());
  EXPECT_EQ(Count(bridge::EventKind::kProPresenter, false), 1u)
      << "the follower ended with the run";
}

// ProPresenter sends nothing while a slide stays up; the run must neither lose nor delay a slide
// shown after a long hold, nor reconnect in between, nor when the stream leaves a change out.
TEST_F(SlidesRun, AStillScreenIsNoDeadStream) {
  for (bool heartbeat : {true, false}) {
    SCOPED_TRACE(heartbeat ? "with the heartbeat" : "ProPresenter refuses the heartbeat");
    standins::ProPresenterServer quiet(io.get_executor());
    quiet.Set("/v1/status/slide", 200, SlideJSON("u0", "Welcome", ""));
    quiet.Set("/v1/presentation/slide_index", 200, IndexJSON(0));
    quiet.Set("/v1/status/layers", 200, R"({"slide":true})");
    // At one beat per 40 ms, about seven beats fit into the 300 ms stall timeout set below.
    quiet.heartbeat_every = 40ms;
    quiet.knows_heartbeat = heartbeat;
    standins::NotesServer server(io.get_executor());
    auto c = cfg;
    c.pro_url = quiet.url();
    c.server_url = server.url();
    c.pro_stall_timeout = 300ms;
    logs.clear();
    auto still = Start(c);
    // Collects slide ids over all connections in the order sent, so a slide that is repeated,
    // after a reconnection or otherwise, shows up as an extra id. The raw string needs its own
    // delimiter because the pattern contains a bracket followed by a quote.
    const auto ids = [&] {
      std::vector<std::string> out;
      const std::regex id(R"re("type":"slide","data":\{"id":"([^"]*)")re");
      for (const auto& conn : server.connections()) {
        for (const auto& t : conn->texts()) {
          std::smatch m;
          if (std::regex_search(t, m, id)) out.push_back(m[1]);
        }
      }
      return out;
    };
    ASSERT_TRUE(Until([&] { return ids().size() == 1 && quiet.stream_open(); }));

    // Holds of two to three stall times, and two changes a few beats apart. Each slide arrives
    // before the next one shows.
    const std::size_t holds[] = {15, 20, 4, 18, 8};
    std::vector<std::string> want = {"u0"};
    int n = 0;
    for (const std::size_t beats : holds) {
      const auto hold_end = std::chrono::steady_clock::now() + beats * quiet.heartbeat_every;
      const std::size_t beat0 = quiet.heartbeats_sent();
      ASSERT_TRUE(Until([&] {
        // Counting beats ties the hold to what the server really sent, even on a slow machine.
        // With the heartbeat refused there is nothing to count, so the clock decides.
        return heartbeat ? quiet.heartbeats_sent() >= beat0 + beats
                         : std::chrono::steady_clock::now() >= hold_end;
      }));
      ++n;
      const std::string uuid = "u" + std::to_string(n);
      quiet.SetItem("status/slide", SlideJSON(uuid, "Point " + std::to_string(n), ""));
      quiet.SetItem("presentation/slide_index", IndexJSON(n));
      want.push_back(uuid);
      ASSERT_TRUE(Until([&] { return ids().size() == want.size(); }));
    }
    // A change the stream never sent: the next check finds it, and the stream stays.
    quiet.SetItem("status/slide", SlideJSON("u9", "Unsent", ""),
                  standins::ProPresenterServer::Announce::kNever);
    want.push_back("u9");
    ASSERT_TRUE(Until([&] { return ids().size() == want.size(); }));
    // Equality covers loss, order and repeats at once.
    EXPECT_EQ(ids(), want);
    EXPECT_EQ(quiet.streams_opened(), 1u);
    EXPECT_EQ(Logged("stream stalled"), 0u);
    // The refusal is logged once, however long the run goes on without the heartbeat.
    EXPECT_EQ(Logged("propresenter: ProPresenter refused the timer/system_time heartbeat"),
              heartbeat ? 0u : 1u);
    ASSERT_TRUE(Stop(*still));
  }
}

// ProPresenter can send a slide's index after the slide, past the settle time: the slide still goes
// out with its own index, and the end marker is judged on it.
TEST_F(SlidesRun, AnIndexThatComesLateIsReadWithItsSlide) {
  using Announce = standins::ProPresenterServer::Announce;
  // The end marker sits at index 2: the slide there is still sent, and the one at index 3 ends the
  // service.
  cfg.selection = [] { return bridge::Selection{"p-1", 2}; };
  Start();
  ASSERT_TRUE(Until([&] { return Texts(0).size() == 1 && pro.stream_open(); }));
  // The slide is announced first and its index late. Paired with the old index, u2 would go out as
  // 0, and u4 would be judged as 2 and fail to end the service.
  const auto late = [&](int index, const std::string& uuid, const std::string& text) {
    pro.SetItem("status/slide", SlideJSON(uuid, text, ""));
    pro.SetItem("presentation/slide_index", IndexJSON(index), Announce::kLate);
  };
  late(1, "u2", "Two");
  ASSERT_TRUE(Until([&] { return Texts(0).size() == 2; }));
  late(2, "u3", "The end");
  ASSERT_TRUE(Until([&] { return Texts(0).size() == 3; }));
  late(3, "u4", "After the end");
  ASSERT_TRUE(Until([&] { return Count(bridge::EventKind::kEnded, false) == 1; }));
  ASSERT_TRUE(Until([&] { return Texts(0).size() == 4; }));
  // Texts returns a copy, which this reference keeps alive; it doesn't see messages that arrive
  // later.
  const auto& t = Texts(0);
  EXPECT_NE(t[1].find(R"("id":"u2","index":1,)"), std::string::npos) << t[1];
  EXPECT_NE(t[2].find(R"("id":"u3","index":2,)"), std::string::npos) << t[2];
  EXPECT_TRUE(t[3].starts_with(R"({"type":"service_ended",)")) << t[3];
  // The late records change nothing more.
  const std::size_t asked = pro.requests().size();
  // Three more requests show that the bridge has gone on asking ProPresenter, so a wrong reaction
  // to the late index has had its chance to appear.
  ASSERT_TRUE(Until([&] { return pro.requests().size() >= asked + 3; }));
  EXPECT_EQ(Texts(0).size(), 4u);
  EXPECT_EQ(Count(bridge::EventKind::kEnded, false), 1u);
  ASSERT_TRUE(Stop(*run));
}

TEST_F(SlidesRun, OnlyTheSlideOnScreenIsResentAfterAnOutage) {
  Start();
  ASSERT_TRUE(Until([&] { return Texts(0).size() == 1 && pro.stream_open(); }));
  // The refusal is set before the drop, or the bridge could reconnect before the outage begins.
  notes.Refuse(503);
  notes.Drop();
  ASSERT_TRUE(Until([&] { return Count(bridge::EventKind::kServer, false) >= 1; }));
  Show(1, "u2", "Two");
  // Waits until the bridge has seen u2 before u3 replaces it; otherwise u2 might never be noticed
  // and its absence would prove nothing.
  ASSERT_TRUE(Until([&] { return Count(bridge::EventKind::kSlide, false) == 2; }));
  Show(2, "u3", "Three");
  ASSERT_TRUE(Until([&] { return Count(bridge::EventKind::kSlide, false) == 3; }));
  notes.Refuse(0);
  ASSERT_TRUE(Until([&] { return Count(bridge::EventKind::kServer, true) == 2; }));
  Show(3, "u4", "Four");
  ASSERT_TRUE(Until([&] { return Texts(1).size() == 2; }));
  // The second connection opens with u3, the slide on screen. u2 was shown and replaced during the
  // outage, so it is left out.
  EXPECT_TRUE(Texts(1)[0].find(R"("id":"u3")") != std::string::npos) << Texts(1)[0];
  EXPECT_TRUE(Texts(1)[1].find(R"("id":"u4")") != std::string::npos) << Texts(1)[1];
  ASSERT_TRUE(Stop(*run));
}

TEST_F(SlidesRun, AnEndDuringAnOutageIsSentOnReconnection) {
  cfg.selection = [] { return bridge::Selection{"p-1", 1}; };
  Start();
  ASSERT_TRUE(Until([&] { return Texts(0).size() == 1 && pro.stream_open(); }));
  Show(1, "u2", "The end");
  ASSERT_TRUE(Until([&] { return Texts(0).size() == 2; }));
  notes.Refuse(503);
  notes.Drop();
  ASSERT_TRUE(Until([&] { return Count(bridge::EventKind::kServer, false) >= 1; }));
  // Index 2 is past the marker at 1, so the service ends while there is no server to tell; the
  // message is owed until the next connection.
  Show(2, "u3", "After");
  ASSERT_TRUE(Until([&] { return Count(bridge::EventKind::kEnded, false) == 1; }));
  notes.Refuse(0);
  ASSERT_TRUE(Until([&] { return Texts(1).size() == 1; }));
  EXPECT_TRUE(Texts(1)[0].starts_with(R"({"type":"service_ended","data":{"at":")")) << Texts(1)[0];
  EXPECT_NE(std::find(logs.begin(), logs.end(), "end of service (moved past the end marker)"),
            logs.end());
  ASSERT_TRUE(Stop(*run));
  EXPECT_EQ(Texts(1).size(), 1u) << "after the end the last slide is not resent";
}

// After the end of the service, the screen that ended it stays unsent when it is reported again:
// after ProPresenter's stream restarts, also under a selection changed meanwhile. The next slide is
// judged as usual.
TEST_F(SlidesRun, TheEndStaysTheEndWhenTheStreamRestarts) {
  struct Row {
    std::string name;
    bool clear_selection;
  };
  const Row rows[] = {{"the stream restarts", false},
                      {"the selection is cleared, then the stream restarts", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    events.clear();
    // The run reads this local through the lambda, so a selection changed mid-run takes effect,
    // and the run must be stopped before the row ends.
    bridge::Selection sel{"p-1", 1};
    cfg.selection = [&sel] { return sel; };
    // Puts the presenter back to the start: the row before leaves it at index 3, already past the
    // marker.
    Show(0, "u1", "Welcome");
    Start();
    // The number of connections accepted so far is the index of the one this run will open: 0 in
    // the first row, 1 in the second.
    const std::size_t conn = notes.accepted();
    ASSERT_TRUE(Until([&] { return Texts(conn).size() == 1 && pro.stream_open(); }));
    Show(1, "u2", "The end");
    ASSERT_TRUE(Until([&] { return Texts(conn).size() == 2; }));
    Show(2, "u3", "Announcements");
    ASSERT_TRUE(Until([&] { return Texts(conn).size() == 3; }));
    if (r.clear_selection) sel = bridge::Selection{};
    pro.DropStream();
    // The follower reports what shows as soon as it is connected again.
    ASSERT_TRUE(Until([&] { return Count(bridge::EventKind::kProPresenter, true) == 2; }));
    Show(3, "u4", "Next week");
    // The fourth message must be u4. Had the restarted stream caused u3 to be sent, it would stand
    // in that place.
    ASSERT_TRUE(Until([&] { return Texts(conn).size() == 4; }));
    const auto texts = Texts(conn);
    EXPECT_TRUE(texts[2].starts_with(R"({"type":"service_ended")")) << texts[2];
    EXPECT_NE(texts[3].find(R"("id":"u4")"), std::string::npos) << texts[3];
    ASSERT_TRUE(Stop(*run));
  }
}

}  // namespace
