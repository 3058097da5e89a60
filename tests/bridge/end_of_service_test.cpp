// The end of the service reaches the notes server once: it is owed until the server's TCP has
// acknowledged it, a stop that owes it keeps trying for a few seconds, and it is written at most
// four times. Whole runs against a notes server without a socket and the loopback ProPresenter.

#include <gtest/gtest.h>

#include "standins/propresenter_server.hpp"
#include "support/run_harness.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotDelivered =
    "server: the end of the service was not delivered (the notes server was unreachable)";

bool IsEnd(const std::string& text) {
  return text.starts_with(R"({"type":"service_ended","data":{"at":")");
}

std::string SlideJSON(int n) {
  return R"({"current":{"text":"Slide )" + std::to_string(n) + R"(","notes":"","uuid":"u)" +
         std::to_string(n) + R"("}})";
}
using support::IndexJSON;

class EndOfService : public ::testing::Test, protected support::RunHarness {
 protected:
  // A run with slide 1 as the end marker and ProPresenter on slide 0.
  bridge::Config WithMarker() {
    pro.Set("/v1/status/slide", 200, SlideJSON(0));
    pro.Set("/v1/presentation/slide_index", 200, IndexJSON(0));
    pro.Set("/v1/status/layers", 200, R"({"slide":true})");
    auto cfg = Cfg();
    cfg.pro_url = pro.url();
    cfg.selection = [] { return bridge::Selection{"p-1", 1}; };
    return cfg;
  }
  void Show(int n) {
    pro.SetItem("status/slide", SlideJSON(n));
    pro.SetItem("presentation/slide_index", IndexJSON(n));
  }
  // Moves onto the marker and past it; returns once the service has ended.
  bool EndTheService() {
    // Slide 0 reported first: a follower that starts late would see the marker first of all.
    if (!Until([&] { return Count(bridge::EventKind::kSlide, false) >= 1; })) return false;
    const std::size_t ends = Count(bridge::EventKind::kEnded, false);
    Show(1);
    if (!Until([&] { return Count(bridge::EventKind::kSlide, false) >= 2; })) return false;
    Show(2);
    return Until([&] { return Count(bridge::EventKind::kEnded, false) > ends; });
  }
  // The copies of service_ended each connection received.
  std::vector<std::vector<std::string>> Ends() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : fake.connections) {
      out.emplace_back();
      for (const auto& t : c->texts()) {
        if (IsEnd(t)) out.back().push_back(t);
      }
    }
    return out;
  }

  standins::ProPresenterServer pro{io.get_executor()};
};

// Until the server's TCP has acknowledged it (or answered our close), a connection that ends for
// any reason owes the end of the service to the next one, which sends it unchanged after the
// slide on screen.
TEST_F(EndOfService, OwedUntilAcknowledged) {
  struct Row {
    std::string name;
    std::size_t unacked;  // what the server's TCP leaves unacknowledged
    bool in_order;        // the server closes with a closing handshake, else the connection is lost
    bool want_again;
  };
  const Row rows[] = {
      {"acknowledged, then lost", 0, false, false},
      {"unacknowledged, then lost", 90, false, true},
      {"unacknowledged, then closed in order by the server", 90, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake.connections.clear();
    events.clear();
    fake.unacked = r.unacked;
    auto run = Start(WithMarker());
    ASSERT_TRUE(Until([&] { return Texts(0).size() == 1; }));
    ASSERT_TRUE(EndTheService());
    ASSERT_TRUE(Until([&] { return !Texts(0).empty() && IsEnd(Texts(0).back()); }));
    const std::string end = Texts(0).back();
    fake.unacked = 0;
    fake.last()->End(r.in_order);
    ASSERT_TRUE(Connected(2));
    Show(3);
    // No slide is on screen after the end: the copy comes alone, before the next slide.
    ASSERT_TRUE(Until([&] { return Texts(1).size() == (r.want_again ? 2u : 1u); }));
    if (r.want_again) {
      EXPECT_EQ(Texts(1)[0], end) << "a copy keeps the first time";
    }
    EXPECT_NE(Texts(1).back().find(R"("id":"u3")"), std::string::npos);
    ASSERT_TRUE(Stop(*run));
  }
}

// A server that takes down every connection carrying the end, before acknowledging it, gets four
// copies in all, each with the first one's time.
TEST_F(EndOfService, AtMostFourCopies) {
  fake.unacked = 40;
  auto run = Start(WithMarker());
  ASSERT_TRUE(Until([&] { return Texts(0).size() == 1; }));
  ASSERT_TRUE(EndTheService());
  for (std::size_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(Until([&] { return fake.connections.size() > n && Ends()[n].size() == 1; }));
    fake.connections[n]->End(false);
  }
  ASSERT_TRUE(Connected(5));
  Show(3);
  ASSERT_TRUE(Until([&] { return Texts(4).size() == 1; }));
  const auto ends = Ends();
  for (std::size_t n = 1; n < 4; ++n) EXPECT_EQ(ends[n], ends[0]);
  EXPECT_TRUE(ends[4].empty());
  ASSERT_TRUE(Stop(*run));
}

// A stop while no connection is open and an end of the service is owed keeps trying to connect
// for 3 s, every 250 ms; once connected it sends the end alone and closes with 1000. Otherwise it
// says the end was not delivered.
TEST_F(EndOfService, AStopThatOwesTheEndTriesForThreeSeconds) {
  struct Row {
    std::string name;
    bool on_exit;       // the end is made due by end_on_exit, else by the end marker
    bool server_comes;  // the server accepts again after two refusals
  };
  const Row rows[] = {
      {"signalled by the end marker, the server comes back", false, true},
      {"due on exit, the server comes back", true, true},
      {"due on exit, the server stays away", true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake.connections.clear();
    fake.dialed.clear();
    logs.clear();
    events.clear();
    fake.Refuse(0);
    auto cfg = WithMarker();
    cfg.end_on_exit = r.on_exit;
    auto run = Start(cfg);
    ASSERT_TRUE(Connected());
    fake.Refuse(503);
    fake.last()->End(false);
    ASSERT_TRUE(Until([&] { return Count(bridge::EventKind::kServer, false) >= 2; }));
    // The presenter leaves the end marker during the outage.
    if (!r.on_exit) {
      ASSERT_TRUE(EndTheService());
    }
    const std::size_t before = fake.dialed.size();
    run->ctx.Cancel();
    if (r.server_comes) {
      ASSERT_TRUE(Until([&] { return fake.dialed.size() >= before + 2; }));
      fake.Refuse(0);
    }
    ASSERT_TRUE(Finished(*run));
    EXPECT_FALSE(*run->result);
    if (r.server_comes) {
      ASSERT_EQ(fake.connections.size(), 2u);
      const auto texts = Texts(1);
      ASSERT_EQ(texts.size(), 1u) << "the end alone, not the slide on screen";
      EXPECT_TRUE(IsEnd(texts[0])) << texts[0];
      EXPECT_EQ(fake.last()->close_code, 1000);
      EXPECT_EQ(fake.last()->close_reason, "bridge stopping");
      EXPECT_EQ(Logged(kNotDelivered), 0u);
    } else {
      EXPECT_EQ(Logged(kNotDelivered), 1u);
      // 3 s of refusals at 250 ms: a dozen tries, give or take a slow machine, never a busy loop.
      const std::size_t tries = fake.dialed.size() - before;
      EXPECT_GE(tries, 4u);
      EXPECT_LE(tries, 14u);
    }
  }
}

// A handshake under way when the run stops counts as a try while an end is owed; with nothing
// owed it is abandoned and the stop returns at once.
TEST_F(EndOfService, AHandshakeUnderWayAtTheStop) {
  for (bool on_exit : {true, false}) {
    SCOPED_TRACE(on_exit ? "an end owed on exit" : "nothing owed");
    fake.connections.clear();
    fake.dialed.clear();
    logs.clear();
    auto cfg = Cfg();
    cfg.end_on_exit = on_exit;
    fake.Hold(true);
    auto run = Start(cfg);
    ASSERT_TRUE(Until([&] { return fake.holding == 1; }));
    run->ctx.Cancel();
    // Released after the stop: a handshake abandoned by the stop would fail all the same.
    fake.Hold(false);
    ASSERT_TRUE(Finished(*run));
    EXPECT_EQ(fake.dialed.size(), 1u);
    if (on_exit) {
      ASSERT_EQ(fake.connections.size(), 1u);
      ASSERT_EQ(Texts(0).size(), 1u);
      EXPECT_TRUE(IsEnd(Texts(0)[0]));
    } else {
      EXPECT_TRUE(fake.connections.empty());
    }
    EXPECT_EQ(Logged(kNotDelivered), 0u);
  }
}

}  // namespace
