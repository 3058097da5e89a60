// Streams a file through the real bridge into a loopback notes sink and reports, per run: the
// pacing error of each chunk at the sink against its schedule (p50, p99, max), the drift at the
// end, the bridge's CPU time per hour of audio, and its peak RSS.
//
//   bench_audio_pacing           60 s at speed 1, then 1 hour of audio at speed 60
//   bench_audio_pacing --quick   10 s at speed 1, then 10 minutes of audio at speed 60
//   ... --beside OTHER-BRIDGE    each run also with another build of the bridge, one after the
//                                other, so that two builds are compared on the same machine load

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "proc_stat.hpp"
#include "standins/notes_server.hpp"
#include "standins/process.hpp"
#include "stats.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The CPU seconds per audio-hour of the run, or a negative number when too little arrived.
double RunOnce(const std::string& exe, const std::string& file, double speed, std::size_t chunks) {
  asio::io_context io;
  standins::NotesServer sink(io.get_executor());
  sink.keep_binary = false;
  std::vector<Clock::time_point> arrivals;
  arrivals.reserve(chunks);
  sink.on_message = [&](const standins::NotesConnection&, const standins::Received& m) {
    if (!m.text) arrivals.push_back(Clock::now());
  };
  standins::ChildOptions opts;
  opts.argv = {exe,
               "--pro=",
               "--server",
               sink.url(),
               "--audio-file",
               file,
               "--loop",
               "--speed",
               std::to_string(speed),
               "--end-on-exit=false"};
  standins::Child bridge(io, opts);
  const auto limit = std::chrono::milliseconds(
      static_cast<long>(static_cast<double>(chunks) * 100.0 / speed) + 30'000);
  if (!support::RunUntil(
          io, [&] { return arrivals.size() >= chunks; }, limit)) {
    std::fprintf(stderr, "only %zu of %zu chunks arrived\n", arrivals.size(), chunks);
  }
  bridge.Signal(SIGINT);
  bridge.Wait();
  if (arrivals.size() < 2) return -1;

  // The bridge's schedule is begin + n × step, begin unseen here: each chunk's offset from
  // n × step is begin plus its latency. The first second is left out (chunks queued while the
  // connection opened), the least offset after it stands for begin, and the error of a chunk is
  // its latency beyond that.
  const double step_ms = 100.0 / speed;
  const std::size_t warmup = std::min(arrivals.size() / 2, static_cast<std::size_t>(10 * speed));
  std::vector<double> offset;
  for (std::size_t n = warmup; n < arrivals.size(); ++n) {
    offset.push_back(Ms(arrivals[n] - arrivals[0]) - static_cast<double>(n) * step_ms);
  }
  const double anchor = *std::min_element(offset.begin(), offset.end());
  std::vector<double> abs_err;
  for (double o : offset) abs_err.push_back(o - anchor);
  const std::size_t edge = std::min<std::size_t>(10, offset.size());
  const double drift = Percentile({offset.end() - static_cast<long>(edge), offset.end()}, 0.5) -
                       Percentile({offset.begin(), offset.begin() + static_cast<long>(edge)}, 0.5);
  const rusage& ru = bridge.usage();
  const double cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  const double audio_h = static_cast<double>(arrivals.size()) * 0.1 / 3600.0;
  std::printf(
      "speed %-4g chunks %-6zu pacing error p50 %.3f ms  p99 %.3f ms  max %.3f ms  drift at end "
      "%+.3f ms  CPU %.3f s (%.3f s per audio-hour)  peak RSS %.1f MiB\n",
      speed, arrivals.size(), Percentile(abs_err, 0.5), Percentile(abs_err, 0.99),
      *std::max_element(abs_err.begin(), abs_err.end()), drift, cpu_s, cpu_s / audio_h,
      MaxRssMiB(ru));
  return cpu_s / audio_h;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string beside;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--beside" && i + 1 < argc) {
      beside = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_audio_pacing [--quick] [--beside OTHER-BRIDGE]\n");
      return 2;
    }
  }
  const support::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string file = dir + "/tone.raw";
  // One minute of audio, looped as needed.
  std::string pcm(16000 * 2 * 60, '\0');
  for (std::size_t i = 0; i < pcm.size(); i += 2) pcm[i] = static_cast<char>(i % 251);
  standins::WriteFile(file, pcm);
  struct Pace {
    double speed;
    std::size_t chunks;
  };
  const Pace paces[] = {{1, quick ? 100u : 600u}, {60, quick ? 6'000u : 36'000u}};
  for (const Pace& p : paces) {
    if (!beside.empty()) std::printf("this build:   ");
    const double ours = RunOnce(BRIDGE_EXE, file, p.speed, p.chunks);
    if (beside.empty()) continue;
    std::printf("beside build: ");
    const double theirs = RunOnce(beside, file, p.speed, p.chunks);
    if (ours > 0 && theirs > 0) {
      std::printf("speed %-4g CPU per audio-hour: this build %.3f s, beside %.3f s (%+.1f%%)\n",
                  p.speed, ours, theirs, (ours / theirs - 1) * 100);
    }
  }
  std::remove(file.c_str());
  return 0;
}
