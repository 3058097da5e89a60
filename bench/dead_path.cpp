// How long the bridge takes to notice a dead path to the notes server, with the real defaults:
// the run is connected (live audio and slides every 2 s; slides only; nothing), then every packet
// vanishes (the loopback interface goes down, in a network namespace of this process's own), and
// the time until the run reports the connection lost is printed; then the path comes back and the
// time to reconnect (with the slide resent) is printed too. The notes server listens on an extra
// address of the loopback interface outside 127/8: it dies with the interface, but the bridge
// treats it as a peer on a network path, as a real server is.
//
//   bench_dead_path   the three cases (needs root: it makes a network namespace)

#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__linux__)
#include <sched.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/push_source.hpp"
#include "bridge/run.hpp"
#include "standins/notes_server.hpp"
#include "standins/propresenter_server.hpp"
#include "support/run_harness.hpp"
#include "support/run_until.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServerAddress = "10.78.0.1";

bool Loopback(bool up) {
  const std::string cmd = std::string("ip link set lo ") + (up ? "up" : "down");
  return std::system(cmd.c_str()) == 0;
}

std::string Slide(int n) {
  return R"({"current":{"text":"Slide )" + std::to_string(n) + R"(","notes":"","uuid":"u)" +
         std::to_string(n) + R"("}})";
}

// One measurement; returns false when the run did not behave.
bool Measure(bool with_audio, bool with_slides) {
  asio::io_context io;
  standins::ProPresenterServer pro(io.get_executor());
  standins::NotesServer notes(io.get_executor(), 0, kServerAddress);
  notes.keep_binary = false;
  pro.Set("/v1/status/slide", 200, Slide(0));
  pro.Set("/v1/presentation/slide_index", 200,
          R"({"presentation_index":{"index":0,"presentation_id":{"uuid":"p","name":"Bench"}}})");
  pro.Set("/v1/status/layers", 200, R"({"slide":true})");

  bridge::Config cfg;
  cfg.pro_url = pro.url();
  cfg.server_url = notes.url();
  cfg.church = "bench";
  std::size_t connected = 0;
  std::optional<Clock::time_point> lost;
  cfg.on_event = [&](const bridge::Event& e) {
    if (e.kind != bridge::EventKind::kServer) return;
    if (e.connected) {
      ++connected;
    } else if (!lost) {
      lost = Clock::now();
    }
  };
  auto push = std::make_shared<audio::PushSource>(io.get_executor());
  if (with_audio) cfg.audio = push;
  auto run = support::StartRun(io, cfg);

  // Audio at its real pace and a slide change every 2 s, for as long as the measurement runs.
  int slide = 0;
  auto on = std::make_shared<bool>(true);
  asio::co_spawn(
      io,
      [&, on]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        for (int tick = 1; *on; ++tick) {
          if (with_audio) push->Push(audio::Chunk(3200, 0));
          if (with_slides && tick % 20 == 0) {
            ++slide;
            pro.Push(R"({"url":"status/slide","data":)" + Slide(slide) + "}");
            pro.Push(R"({"url":"presentation/slide_index","data":{"presentation_index":{"index":)" +
                     std::to_string(slide) +
                     R"(,"presentation_id":{"uuid":"p","name":"Bench"}}}})");
          }
          t.expires_after(100ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);

  bool ok = support::RunUntil(
      io, [&] { return connected == 1; }, 10s);
  // Let the connection settle into its steady flow first.
  const auto settle = Clock::now() + 5s;
  support::RunUntil(
      io, [&] { return Clock::now() >= settle; }, 6s);
  const auto cut = Clock::now();
  ok = ok && Loopback(false);
  ok = ok && support::RunUntil(
                 io, [&] { return lost.has_value(); }, 120s);
  const int slides_into_dead_path = slide;
  std::printf("%-18s dead path noticed after %5.1f s",
              with_audio    ? "audio and slides:"
              : with_slides ? "slides only:"
                            : "nothing flowing:",
              lost ? std::chrono::duration<double>(*lost - cut).count() : -1.0);
  Loopback(true);
  const auto back = Clock::now();
  const std::size_t before = notes.connections().size();
  ok = ok && support::RunUntil(
                 io, [&] { return connected == 2; }, 60s);
  // The new connection opens with the slide on screen.
  ok =
      ok &&
      support::RunUntil(
          io, [&] { return notes.connections().size() > before && !notes.last()->texts().empty(); },
          10s);
  std::printf(
      "; reconnected %.1f s after the path came back (slide %d on screen, resent: %s)\n",
      std::chrono::duration<double>(Clock::now() - back).count(), slides_into_dead_path,
      ok && notes.last()->texts()[0].find("\"id\":\"u") != std::string::npos ? "yes" : "no");
  *on = false;
  run->ctx.Cancel();
  support::RunUntil(
      io, [&] { return run->result.has_value(); }, 20s);
  return ok;
}

}  // namespace

int main() {
#if defined(__linux__)
  // A network namespace of our own, so taking its loopback down touches nothing else.
  if (unshare(CLONE_NEWNET) != 0 || !Loopback(true) ||
      std::system((std::string("ip addr add ") + kServerAddress + "/32 dev lo").c_str()) != 0) {
    std::fprintf(stderr, "bench_dead_path: needs root (or CAP_SYS_ADMIN) and the ip command\n");
    return 2;
  }
#else
  std::fprintf(stderr, "bench_dead_path: Linux only (it cuts the path in a network namespace)\n");
  return 2;
#endif
  bool ok = true;
  ok = Measure(true, true) && ok;
  ok = Measure(false, true) && ok;
  ok = Measure(false, false) && ok;
  return ok ? 0 : 1;
}
