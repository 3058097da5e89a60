// A whole run over a thin link to the notes server: slides never wait behind audio, audio the link
// cannot carry is dropped and reported, a connection given up is reset, and an end of service that
// the server never acknowledged is sent again. Audio runs at ten times its pace, so a link of
// a few hundred kB/s is thin.

#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "audio/push_source.hpp"
#include "standins/fault_proxy.hpp"
#include "standins/notes_server.hpp"
#include "standins/propresenter_server.hpp"
#include "support/run_harness.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Audio at ten times its pace: 32 kB/s becomes 320 kB/s.
constexpr auto kChunkEvery = 10ms;
constexpr std::size_t kAudioRate = 320000;

std::string SlideJSON(int n, const std::string& text = "") {
  return R"({"current":{"text":")" + (text.empty() ? "Slide " + std::to_string(n) : text) +
         R"(","notes":"","uuid":"u)" + std::to_string(n) + R"("}})";
}
using support::IndexJSON;

// One run through a fault proxy to the notes stand-in, with ProPresenter on slide 0.
struct Rig : support::RunHarness {
  Rig() {
    pro.Set("/v1/status/slide", 200, SlideJSON(0));
    pro.Set("/v1/presentation/slide_index", 200, IndexJSON(0));
    pro.Set("/v1/status/layers", 200, R"({"slide":true})");
    cfg = Cfg(proxy.url("ws"), "grace");
    cfg.pro_url = pro.url();
  }
  ~Rig() {
    *feeding = false;
    if (run && !run->result) Stop(*run);
  }

  void Start() { run = RunHarness::Start(cfg); }
  // Audio from a push source, fed at ten times its pace until the rig ends.
  void Feed() {
    auto push = std::make_shared<audio::PushSource>(io.get_executor());
    cfg.audio = push;
    asio::co_spawn(
        io,
        [](std::shared_ptr<audio::PushSource> p, std::shared_ptr<bool> on,
           std::shared_ptr<std::size_t> fed) -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          while (*on) {
            p->Push(audio::Chunk(audio::kChunkBytes, 1));
            ++*fed;
            t.expires_after(kChunkEvery);
            co_await t.async_wait(asio::use_awaitable);
          }
        }(push, feeding, fed),
        asio::detached);
  }
  void Show(int n, const std::string& text = "") {
    pro.Push(R"({"url":"status/slide","data":)" + SlideJSON(n, text) + "}");
    pro.Push(R"({"url":"presentation/slide_index","data":)" + IndexJSON(n) + "}");
  }
  std::size_t Count(bool connected) const {
    return RunHarness::Count(bridge::EventKind::kServer, connected);
  }
  // The texts the `n`th accepted connection received.
  std::vector<std::string> Texts(std::size_t n) const { return RunHarness::Texts(notes, n); }
  static bool IsSlide(const std::string& text, int n) {
    return text.find(R"("id":"u)" + std::to_string(n) + R"(")") != std::string::npos;
  }
  static bool IsEnd(const std::string& text) {
    return text.find(R"("type":"service_ended")") != std::string::npos;
  }
  bool Received(std::size_t conn, int slide) const {
    for (const auto& t : Texts(conn)) {
      if (IsSlide(t, slide)) return true;
    }
    return false;
  }

  standins::ProPresenterServer pro{io.get_executor()};
  standins::NotesServer notes{io.get_executor()};
  // Small buffers, so the link's limit is felt at once rather than after a deep queue.
  standins::FaultProxy proxy{io.get_executor(), notes.port(), 4096};
  bridge::Config cfg;
  std::shared_ptr<RunHandle> run;
  std::shared_ptr<bool> feeding = std::make_shared<bool>(true);
  std::shared_ptr<std::size_t> fed = std::make_shared<std::size_t>(0);
};

// Each slide reaches the server while the audio fills a link of half its rate, in order and on the
// one connection.
TEST(Uplink, SlidesGoFirstOnALinkSlowerThanTheAudio) {
  Rig r;
  r.proxy.LimitRate(kAudioRate / 2);
  r.Feed();
  r.Start();
  ASSERT_TRUE(r.Until([&] { return r.Received(0, 0); }));
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    r.Show(n);
    // Generous: the audio queue alone holds 200 ms of this audio.
    ASSERT_TRUE(r.Until([&] { return r.Received(0, n); }, 5s));
  }
  std::vector<std::string> slides;
  for (const auto& t : r.Texts(0)) {
    if (!Rig::IsEnd(t)) slides.push_back(t);
  }
  ASSERT_EQ(slides.size(), 6u);
  for (int n = 0; n <= 5; ++n) EXPECT_TRUE(Rig::IsSlide(slides[n], n)) << slides[n];
  EXPECT_EQ(r.notes.accepted(), 1u);
  EXPECT_EQ(r.Count(false), 0u);
}

// Chunks the link cannot carry are dropped by the audio queue and reported now and then; during
// an outage the queue keeps its first chunks by its rule, which is not the link's doing.
TEST(Uplink, AudioTheLinkCannotCarryIsReported) {
  const std::regex line(
      "audio: the link to the notes server is slower than the audio; [1-9][0-9]* chunks dropped "
      "in the last 200ms");
  struct Row {
    std::string name;
    bool outage;
  };
  const Row rows[] = {{"a link of half the audio's rate", false}, {"a server refusing", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    r.cfg.audio_drop_report = 200ms;
    r.proxy.LimitRate(kAudioRate / 2);
    if (row.outage) r.notes.Refuse(503);
    r.Feed();
    r.Start();
    const auto reported = [&] {
      for (const auto& l : r.logs) {
        if (l.starts_with("audio: the link")) return true;
      }
      return false;
    };
    if (!row.outage) {
      ASSERT_TRUE(r.Until(reported, 10s));
      for (const auto& l : r.logs) {
        if (l.starts_with("audio: the link")) {
          EXPECT_TRUE(std::regex_match(l, line)) << l;
        }
      }
      EXPECT_EQ(r.Count(false), 0u);
      continue;
    }
    // 1.5 s of this audio: the queue is full after 0.2 s, and every report interval after that
    // would have had drops to tell.
    ASSERT_TRUE(r.Until([&] { return *r.fed >= 150 && r.Count(false) >= 2; }));
    EXPECT_FALSE(reported());
  }
}

// A connection the bridge gives up on (here its close, which the server never answers) is reset,
// so the server and the link let go of it at once.
TEST(Uplink, AConnectionGivenUpIsReset) {
  Rig r;
  r.cfg.dial.close_wait = 300ms;
  r.Start();
  ASSERT_TRUE(r.Until([&] { return r.Received(0, 0); }));
  r.proxy.Swallow();
  // A frame with reserved bits: the bridge answers with a close and waits for the server's.
  r.proxy.Inject(std::string("\xC1\x00", 2));
  ASSERT_TRUE(r.Until([&] { return r.proxy.ended() >= 1; }));
  EXPECT_EQ(r.proxy.client_resets(), 1u);
  ASSERT_TRUE(r.Until([&] { return r.Received(1, 0); }));
}

// A link that stops carrying anything fails the connection after the write limit, as a write that
// timed out: the audio waiting for it does not wait for ever.
TEST(Uplink, ALinkThatStopsIsGivenUpAfterTheWriteLimit) {
  Rig r;
  r.Feed();
  r.Start();
  ASSERT_TRUE(r.Until([&] { return r.Received(0, 0); }));
  r.proxy.StopReading();
  ASSERT_TRUE(r.Until([&] { return r.Count(false) == 1; }));
  for (const auto& e : r.events) {
    if (e.kind == bridge::EventKind::kServer && !e.connected) {
      EXPECT_EQ(e.err, "write: timed out after 5s");
    }
  }
  // The next connection is not stopped, and starts with the slide on screen.
  ASSERT_TRUE(r.Until([&] { return r.Received(1, 0); }));
}

// An end of the service that a frozen path held back, unacknowledged, is sent again on the
// connection after the reset, however long the path stayed frozen: the reading of what the server's
// TCP acknowledged says it never arrived.
TEST(Uplink, AnEndTheServerNeverAcknowledgedIsSentAgain) {
  Rig r;
  // Slide 1 is the end marker: moving on to 2 ends the service; 3 is then on screen.
  r.cfg.selection = [] { return bridge::Selection{"p-1", 1}; };
  r.Start();
  ASSERT_TRUE(r.Until([&] { return r.Received(0, 0); }));
  r.proxy.Freeze();
  // More than the frozen path's window takes: what follows stays unacknowledged.
  r.Show(1, std::string(16000, 'x'));
  ASSERT_TRUE(r.Until([&] { return r.RunHarness::Count(bridge::EventKind::kSlide, false) == 2; }));
  r.Show(2);
  ASSERT_TRUE(r.Until([&] { return r.RunHarness::Count(bridge::EventKind::kEnded, false) == 1; }));
  // Accepted after the settle time, so the end has been written by now.
  r.Show(3);
  ASSERT_TRUE(r.Until([&] { return r.RunHarness::Count(bridge::EventKind::kSlide, false) == 3; }));
  r.proxy.Reset();
  ASSERT_TRUE(r.Until([&] { return r.Texts(1).size() == 2; }));
  const auto texts = r.Texts(1);
  EXPECT_TRUE(Rig::IsSlide(texts[0], 3)) << texts[0];
  EXPECT_TRUE(Rig::IsEnd(texts[1])) << texts[1];
  for (const auto& t : r.Texts(0)) EXPECT_FALSE(Rig::IsEnd(t)) << "the frozen copy never arrived";
}

}  // namespace
