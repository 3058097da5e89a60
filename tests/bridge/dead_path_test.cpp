// A whole run whose path to the notes server fails: frozen, silent, or carrying hostile frames.
// The run notices within seconds (timers shortened), reconnects and resends the slide on screen.

#include <gtest/gtest.h>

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

class DeadPathRun : public ::testing::Test, protected support::RunHarness {
 protected:
  void SetUp() override {
    pro.Set("/v1/status/slide", 200, R"({"current":{"text":"Welcome","notes":"","uuid":"u1"}})");
    pro.Set(
        "/v1/presentation/slide_index", 200,
        R"({"presentation_index":{"index":0,"presentation_id":{"uuid":"p-1","name":"Sunday"}}})");
    pro.Set("/v1/status/layers", 200, R"({"slide":true})");
    cfg = Cfg(proxy.url("ws"), "grace");
    cfg.pro_url = pro.url();
  }
  void Start() { run = RunHarness::Start(cfg); }
  // The texts of the `n`th accepted connection.
  std::vector<std::string> Texts(std::size_t n) { return RunHarness::Texts(notes, n); }
  // Connected with the slide on screen sent.
  bool FirstConnection() {
    return Until(
        [&] { return Count(bridge::EventKind::kServer, true) == 1 && Texts(0).size() == 1; });
  }
  // The run came back on a new connection that starts with the slide on screen.
  void ExpectReconnectedWithTheSlide() {
    ASSERT_TRUE(Until(
        [&] { return Count(bridge::EventKind::kServer, true) == 2 && Texts(1).size() == 1; }));
    EXPECT_TRUE(Texts(1)[0].find(R"("id":"u1","index":0,"text":"Welcome")") != std::string::npos)
        << Texts(1)[0];
    EXPECT_EQ(Count(bridge::EventKind::kServer, false), 1u);
  }
  void Stop() {
    ASSERT_TRUE(RunHarness::Stop(*run));
    EXPECT_FALSE(*run->result);
  }

  standins::ProPresenterServer pro{io.get_executor()};
  standins::NotesServer notes{io.get_executor()};
  standins::FaultProxy proxy{io.get_executor(), notes.port(), 4096};
  bridge::Config cfg;
  std::shared_ptr<RunHandle> run;
};

// The path dies while audio flows: the unacknowledged audio gives it away.
TEST_F(DeadPathRun, AFrozenPathWithAudioIsNoticedAndTheSlideResent) {
  cfg.dial.transport.keepalive_idle = 1s;
  cfg.dial.transport.keepalive_interval = 1s;
  cfg.dial.transport.keepalive_count = 2;
  cfg.dial.transport.user_timeout = 1s;
  // The proxy is on loopback, where the bound is otherwise not set.
  cfg.dial.transport.user_timeout_on_loopback = true;
  cfg.dial.transport.send_buffer = 8192;
  auto push = std::make_shared<audio::PushSource>(io.get_executor());
  cfg.audio = push;
  Start();
  ASSERT_TRUE(FirstConnection());
  // Audio at its real pace (a default kernel send buffer would swallow minutes of it).
  auto feeding = std::make_shared<bool>(true);
  asio::co_spawn(
      io,
      [](std::shared_ptr<audio::PushSource> p, std::shared_ptr<bool> on) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (*on) {
          p->Push(audio::Chunk(3200, 1));
          t.expires_after(100ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      }(push, feeding),
      asio::detached);
  proxy.Freeze();
  ExpectReconnectedWithTheSlide();
  *feeding = false;
  Stop();
}

// A frame with reserved bits: the bridge answers 1002, gives up waiting for a server that never
// answers, and reconnects.
TEST_F(DeadPathRun, AProtocolErrorIsClosedAndReconnected) {
  cfg.dial.close_wait = 300ms;
  Start();
  ASSERT_TRUE(FirstConnection());
  proxy.Swallow();
  proxy.Inject(std::string("\xC1\x00", 2));
  ExpectReconnectedWithTheSlide();
  // Our close frame went out (and was swallowed): masked, so only its header byte is checked.
  ASSERT_GE(proxy.swallowed().size(), 2u);
  EXPECT_EQ(static_cast<std::uint8_t>(proxy.swallowed()[0]), 0x88);
  Stop();
}

// A header announcing 1 MiB and nothing after: refused at once with the usual close.
TEST_F(DeadPathRun, AnOversizedHeaderIsRefusedWithoutItsPayload) {
  cfg.dial.close_wait = 300ms;
  Start();
  ASSERT_TRUE(FirstConnection());
  proxy.Inject(std::string("\x81\x7f\x00\x00\x00\x00\x00\x10\x00\x00", 10));
  ASSERT_TRUE(Until([&] { return notes.connections()[0]->ended; }));
  EXPECT_EQ(notes.connections()[0]->close_code, 1009);
  EXPECT_EQ(notes.connections()[0]->close_reason, "read limited at 32769 bytes");
  ExpectReconnectedWithTheSlide();
  Stop();
}

// Stopping against a server that reads everything and never answers the close: the close frame
// goes out at once, so the stop takes the close wait, not the write limit as well.
TEST_F(DeadPathRun, StopWaitsOnlyTheCloseWaitForASilentServer) {
  cfg.dial.close_write = 60s;
  cfg.dial.close_wait = 300ms;
  Start();
  ASSERT_TRUE(FirstConnection());
  proxy.Swallow();
  run->ctx.Cancel();
  ASSERT_TRUE(Until([&] { return run->result.has_value(); }, 10s));
  EXPECT_FALSE(*run->result);
  // The close frame was written (and swallowed): masked, so only its header is checked here.
  ASSERT_GE(proxy.swallowed().size(), 2u);
  EXPECT_EQ(static_cast<std::uint8_t>(proxy.swallowed()[0]), 0x88);
}

}  // namespace
