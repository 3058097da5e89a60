// Slide latency through the real bridge: from the stand-in ProPresenter writing the records of a
// slide change (the slide and its index) to the notes sink receiving the "slide", minus the 80 ms
// settle time; then the bridge's CPU use while it follows a still screen, whose stream carries
// only ProPresenter's once-a-second heartbeat and which the bridge checks by asking every 2 s.
//
//   bench_slide_latency           1000 changes, 60 s quiet
//   bench_slide_latency --quick   100 changes, 10 s quiet

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proc_stat.hpp"
#include "standins/notes_server.hpp"
#include "standins/process.hpp"
#include "standins/propresenter_server.hpp"
#include "stats.hpp"
#include "support/run_until.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string SlideJSON(const std::string& uuid) {
  return R"({"current":{"text":"Slide )" + uuid + R"(","notes":"","uuid":")" + uuid + R"("}})";
}
std::string IndexJSON(int index) {
  return R"({"presentation_index":{"index":)" + std::to_string(index) +
         R"(,"presentation_id":{"uuid":"p","name":"Bench"}}})";
}

// Runs `io` for `d` of wall time.
void RunFor(asio::io_context& io, Clock::duration d) {
  const auto end = Clock::now() + d;
  support::RunUntil(
      io, [&] { return Clock::now() >= end; },
      std::chrono::duration_cast<std::chrono::milliseconds>(d) + 1s);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int changes = quick ? 100 : 1000;
  const auto quiet = quick ? 10s : 60s;

  asio::io_context io;
  standins::ProPresenterServer pro(io.get_executor());
  standins::NotesServer sink(io.get_executor());
  pro.Set("/v1/status/slide", 200, SlideJSON("start"));
  pro.Set("/v1/presentation/slide_index", 200, IndexJSON(0));
  pro.Set("/v1/status/layers", 200, R"({"slide":true})");
  std::string want;
  std::optional<Clock::time_point> arrived;
  sink.on_message = [&](const standins::NotesConnection&, const standins::Received& m) {
    if (m.text && m.data.find("\"id\":\"" + want + "\"") != std::string::npos)
      arrived = Clock::now();
  };

  standins::ChildOptions opts;
  opts.argv = {BRIDGE_EXE, "--pro", pro.url(), "--server", sink.url(), "--end-on-exit=false"};
  standins::Child bridge(io, opts);
  if (!bridge.WaitErr("propresenter: connected to") ||
      !support::RunUntil(io, [&] { return sink.last() && pro.stream_open(); })) {
    std::fprintf(stderr, "the bridge did not connect:\n%s", bridge.err().c_str());
    return 1;
  }

  std::vector<double> over;
  for (int i = 0; i < changes; ++i) {
    want = "s" + std::to_string(i);
    arrived.reset();
    const auto sent = Clock::now();
    pro.SetItem("status/slide", SlideJSON(want));
    pro.SetItem("presentation/slide_index", IndexJSON(i + 1));
    if (!support::RunUntil(
            io, [&] { return arrived.has_value(); }, 5s)) {
      std::fprintf(stderr, "slide %s never arrived\n", want.c_str());
      return 1;
    }
    over.push_back(std::chrono::duration<double, std::milli>(*arrived - sent).count() - 80.0);
  }
  std::printf(
      "slide latency beyond the 80 ms settle over %d changes: p50 %.3f ms  p99 %.3f ms  max %.3f "
      "ms\n",
      changes, Percentile(over, 0.5), Percentile(over, 0.99),
      *std::max_element(over.begin(), over.end()));

  // A still screen: the stream carries the heartbeat alone.
  const std::size_t streams = pro.streams_opened();
  const std::size_t requests = pro.requests().size();
  const double before = CpuSeconds(bridge.pid());
  RunFor(io, quiet);
  const double cpu = CpuSeconds(bridge.pid()) - before;
  std::printf(
      "still screen for %llds (heartbeat only, asked every 2 s): bridge CPU %.3f s (%.3f%% of one "
      "core), %zu requests to ProPresenter, %zu new update streams\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(quiet).count()), cpu,
      100.0 * cpu / std::chrono::duration<double>(quiet).count(), pro.requests().size() - requests,
      pro.streams_opened() - streams);
  std::printf("%s %.1f MiB\n", kPeakMemory, PeakRssMiB(bridge.pid()));
  bridge.Signal(SIGINT);
  bridge.Wait();
  return 0;
}
