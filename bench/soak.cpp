// Soak: the real bridge streams audio at speed 60 and follows slides while the notes server drops
// the connection every few seconds and ProPresenter restarts now and then. Slides change at
// irregular times, often held longer than the bridge's 10 s stall time, and ProPresenter's stream
// says nothing in between but its once-a-second heartbeat. That ProPresenter forgets, too: 30% of
// its records never come (the GETs stay right) and a quarter of the indexes come 150 ms late.
// Reports the bridge's resident memory and open descriptors early and at the end, its
// reconnections to ProPresenter beyond the restarts and its "stream stalled" lines, the slides
// sent with another slide's index, the latest arrival, and what was lost beyond the documented
// drop rules:
//   - a slide shown while both links were up and stayed up for a second after it never arrived
//     (one whose records all went missing only when it stayed up long enough to be asked for);
//   - a reconnection whose first message was not the slide on screen (when one was);
//   - audio is reported, not judged: chunks that find the 2 s queue full are dropped by rule,
//     while disconnected and, at speed 60 (a chunk every 1.7 ms), whenever a write takes longer
//     than 33 ms; gaps within a connection are counted to show how often.
//
//   bench_soak           3 minutes (3 audio-hours)
//   bench_soak --quick   40 seconds

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "proc_stat.hpp"
#include "standins/notes_server.hpp"
#include "standins/process.hpp"
#include "standins/propresenter_server.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChunk = 3200;
constexpr std::uint32_t kFileChunks = 600;  // one minute of audio, looped

// The bridge asks after this long without a record; then it reads the items and settles.
constexpr auto kAskedWithin = 2500ms;

std::string SlideJSON(int n) {
  const std::string id = "s" + std::to_string(n);
  return R"({"current":{"text":"Slide )" + id + R"(","notes":"","uuid":")" + id + R"("}})";
}
std::string IndexJSON(int n) {
  return R"({"presentation_index":{"index":)" + std::to_string(n) +
         R"(,"presentation_id":{"uuid":"p","name":"Soak"}}})";
}

// The number after `key` in a "slide" message, or -1.
int Field(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + key.size());
}
int SlideNumber(const std::string& text) {
  return Field(text, "\"id\":\"s");
}

// Each chunk of the file starts with its index, so a gap within one connection shows.
std::uint32_t ChunkIndex(const std::string& pcm) {
  if (pcm.size() < 4) return UINT32_MAX;
  return static_cast<std::uint32_t>(static_cast<unsigned char>(pcm[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(pcm[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(pcm[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(pcm[3])) << 24;
}

struct ConnLog {
  Clock::time_point opened;
  std::optional<Clock::time_point> ended;
  int first_slide = -2;      // -2: no text yet
  int received_before = -1;  // the newest slide any earlier connection received
  std::uint32_t last_chunk = UINT32_MAX;
  std::size_t chunks = 0;
  std::size_t gaps = 0;
};

struct Shown {
  int n;
  Clock::time_point at;
  bool stream_open;
  bool connected;
  bool unannounced;  // neither record came on the stream
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const auto length = quick ? 40s : 180s;

  const support::TempDir tmp;
  const std::string file = tmp.path() + "/indexed.raw";
  std::string pcm(kChunk * kFileChunks, '\0');
  for (std::uint32_t i = 0; i < kFileChunks; ++i) {
    for (int b = 0; b < 4; ++b) pcm[i * kChunk + b] = static_cast<char>((i >> (8 * b)) & 0xff);
  }
  standins::WriteFile(file, pcm);

  boost::asio::io_context io;
  std::mt19937 rng(7);
  auto pro = std::make_unique<standins::ProPresenterServer>(io.get_executor());
  const std::uint16_t pro_port = pro->port();
  int shown = 0;
  std::uint32_t seed = 11;
  auto serve = [&](standins::ProPresenterServer& p) {
    p.keep_requests = false;
    p.Forget({.miss = 0.3, .late_index = 0.25, .late_by = 150ms, .seed = seed++});
    p.Set("/v1/status/slide", 200, SlideJSON(shown));
    p.Set("/v1/presentation/slide_index", 200, IndexJSON(shown));
    p.Set("/v1/status/layers", 200, R"({"slide":true})");
  };
  serve(*pro);

  standins::NotesServer sink(io.get_executor());
  sink.keep_binary = false;
  std::map<const standins::NotesConnection*, ConnLog> conns;
  std::vector<ConnLog*> order;
  std::map<int, Clock::time_point> received;  // when each slide first arrived
  std::size_t wrong_index = 0;
  sink.on_connect = [&](const standins::NotesConnection& c) {
    auto& log = conns[&c];
    log.opened = Clock::now();
    log.received_before = received.empty() ? -1 : received.rbegin()->first;
    order.push_back(&log);
  };
  sink.on_end = [&](const standins::NotesConnection& c) { conns[&c].ended = Clock::now(); };
  sink.on_message = [&](const standins::NotesConnection& c, const standins::Received& m) {
    auto& log = conns[&c];
    if (m.text) {
      const int n = SlideNumber(m.data);
      if (n >= 0) {
        received.emplace(n, Clock::now());
        const int index = Field(m.data, "\"index\":");
        if (index != n) {
          ++wrong_index;
          std::fprintf(stderr, "slide s%d went out with index %d\n", n, index);
        }
      }
      if (log.first_slide == -2) log.first_slide = n;
      return;
    }
    const std::uint32_t idx = ChunkIndex(m.data);
    if (log.last_chunk != UINT32_MAX && idx != (log.last_chunk + 1) % kFileChunks) ++log.gaps;
    log.last_chunk = idx;
    ++log.chunks;
  };

  standins::ChildOptions opts;
  opts.argv = {BRIDGE_EXE, "--pro",  pro->url(), "--server", sink.url(),           "--audio-file",
               file,       "--loop", "--speed",  "60",       "--end-on-exit=false"};
  standins::Child bridge(io, opts);
  if (!support::RunUntil(io, [&] { return sink.last() && pro->stream_open(); })) {
    std::fprintf(stderr, "the bridge did not connect:\n%s", bridge.err().c_str());
    return 1;
  }

  const auto begin = Clock::now();
  const auto end = begin + length;
  std::vector<Shown> history;
  std::vector<Clock::time_point> disturbances;
  double rss_early = 0;
  std::size_t fds_early = 0;
  auto next_slide = begin + 500ms;
  // Mostly a point every second or two, now and then a hold past the stall time.
  std::uniform_int_distribution<int> short_hold(300, 2000), long_hold(11000, 25000);
  std::uniform_int_distribution<int> percent(0, 99);
  std::size_t pro_streams = 0;
  auto next_drop = begin + 3s;
  auto next_restart = begin + 15s;
  bool pro_down = false;
  Clock::time_point pro_down_until{};
  std::size_t drops = 0, restarts = 0;
  std::uniform_int_distribution<int> drop_after(2000, 6000);

  while (Clock::now() < end) {
    support::RunUntil(
        io, [] { return false; }, 50ms);
    const auto now = Clock::now();
    if (fds_early == 0 && now - begin >= 10s) {
      rss_early = RssMiB(bridge.pid());
      fds_early = OpenDescriptors(bridge.pid());
    }
    if (now >= next_slide) {
      next_slide += std::chrono::milliseconds(percent(rng) < 25 ? long_hold(rng) : short_hold(rng));
      ++shown;
      const bool open = pro && pro->stream_open();
      const auto last = sink.last();
      bool unannounced = false;
      if (pro) {
        using Announce = standins::ProPresenterServer::Announce;
        const Announce slide = pro->SetItem("status/slide", SlideJSON(shown));
        const Announce index = pro->SetItem("presentation/slide_index", IndexJSON(shown));
        unannounced = slide == Announce::kNever && index == Announce::kNever;
      }
      history.push_back({shown, now, open, last && !last->ended, unannounced});
    }
    if (now >= next_drop) {
      // Every fifth connection lives past 30 s so the back-off starts over, as it would in a
      // church whose network hiccups now and then.
      ++drops;
      sink.Drop();
      disturbances.push_back(now);
      next_drop = now + (drops % 5 == 0 ? 32s : std::chrono::milliseconds(drop_after(rng)));
    }
    if (!pro_down && now >= next_restart) {
      ++restarts;
      pro_streams += pro->streams_opened();
      pro->Stop();
      pro.reset();
      disturbances.push_back(now);
      pro_down = true;
      pro_down_until = now + 1s;
    }
    if (pro_down && now >= pro_down_until) {
      // The old listener may still be closing: try again shortly.
      try {
        pro = std::make_unique<standins::ProPresenterServer>(io.get_executor(), pro_port);
        serve(*pro);
        pro_down = false;
        // Long enough for the follower to stay connected past 30 s, so its back-off starts over.
        next_restart = now + 40s;
      } catch (const std::exception&) {
        pro_down_until = now + 100ms;
      }
    }
  }
  // A calm end: let the links come back and show one more slide.
  while (!pro) {
    try {
      pro = std::make_unique<standins::ProPresenterServer>(io.get_executor(), pro_port);
      serve(*pro);
    } catch (const std::exception&) {
      support::RunUntil(
          io, [] { return false; }, 100ms);
    }
  }
  support::RunUntil(
      io, [&] { return sink.last() && !sink.last()->ended && pro->stream_open(); }, 40s);
  ++shown;
  using Announce = standins::ProPresenterServer::Announce;
  pro->SetItem("status/slide", SlideJSON(shown), Announce::kNow);
  pro->SetItem("presentation/slide_index", IndexJSON(shown), Announce::kNow);
  history.push_back({shown, Clock::now(), true, true, false});
  support::RunUntil(
      io, [&] { return received.count(shown) > 0; }, 5s);
  const double rss_end = RssMiB(bridge.pid());
  const std::size_t fds_end = OpenDescriptors(bridge.pid());
  const double peak = PeakRssMiB(bridge.pid());
  pro_streams += pro->streams_opened();
  bridge.Signal(SIGINT);
  bridge.Wait();
  const auto count_lines = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = bridge.err().find(text); at != std::string::npos;
         at = bridge.err().find(text, at + text.size())) {
      ++n;
    }
    return n;
  };
  const std::size_t stalls = count_lines("propresenter: disconnected (stream stalled)");

  // A slide counts as owed when both links were up when it was shown, nothing was disturbed
  // within a second after, and it stayed on screen past the settle time; when the stream said
  // nothing of it, long enough for the bridge to ask.
  std::size_t owed = 0, lost = 0, unannounced = 0, unannounced_owed = 0, unannounced_came = 0;
  Clock::duration latest{}, latest_announced{};
  for (std::size_t i = 0; i < history.size(); ++i) {
    const Shown& s = history[i];
    unannounced += s.unannounced;
    unannounced_came += s.unannounced && received.count(s.n);
    if (!s.stream_open || !s.connected) continue;
    const auto held = i + 1 < history.size() ? history[i + 1].at - s.at : Clock::duration::max();
    // A slide followed within the 80 ms settle by the next is rightly never reported.
    if (held < 200ms || (s.unannounced && held < kAskedWithin)) continue;
    bool calm = true;
    for (const auto& d : disturbances) {
      if (d >= s.at - 100ms && d <= s.at + 1s) calm = false;
    }
    if (!calm) continue;
    ++owed;
    unannounced_owed += s.unannounced;
    const auto got = received.find(s.n);
    if (got == received.end()) {
      ++lost;
      std::fprintf(stderr, "slide s%d never arrived\n", s.n);
      continue;
    }
    latest = std::max(latest, got->second - s.at);
    if (!s.unannounced) latest_announced = std::max(latest_announced, got->second - s.at);
  }
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  std::size_t reconnects = 0, bad_resends = 0, chunks = 0, gaps = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    chunks += order[i]->chunks;
    gaps += order[i]->gaps;
    if (i == 0) continue;
    ++reconnects;
    // The current slide is resent first: never older than what was already delivered, and
    // within a second of the connection.
    const ConnLog& c = *order[i];
    if (c.received_before < 0) continue;
    if (c.first_slide >= 0 && c.first_slide < c.received_before) {
      ++bad_resends;
      std::fprintf(stderr, "connection %zu began with s%d after s%d\n", i, c.first_slide,
                   c.received_before);
    }
    if (c.first_slide == -2 && c.ended && *c.ended - c.opened > 1s) {
      ++bad_resends;
      std::fprintf(stderr, "connection %zu lived a second without the current slide\n", i);
    }
  }
  std::printf(
      "soak %llds: %zu drops, %zu ProPresenter restarts, %zu reconnections\n"
      "ProPresenter: %zu update streams over %zu restarts (%zu beyond them); %zu "
      "disconnections, %zu of them \"stream stalled\"\n"
      "slides: %d shown, %zu owed, %zu lost (never announced on the stream: %zu shown, %zu owed, "
      "%zu "
      "arrived), "
      "%zu sent with another index; latest arrival %.0f ms (%.0f ms of those announced); resends "
      "missing or stale: %zu\n"
      "audio: %zu chunks (%.2f audio-hours), queue-full gaps within a connection: %zu\n"
      "bridge RSS %.1f MiB at 10 s, %.1f MiB at the end (drift %+.1f MiB, %s %.1f MiB); "
      "descriptors %zu at 10 s, %zu at the end (drift %+lld)\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(length).count()),
      drops, restarts, reconnects, pro_streams, restarts, pro_streams - (restarts + 1),
      count_lines("propresenter: disconnected ("), stalls, shown, owed, lost, unannounced,
      unannounced_owed, unannounced_came, wrong_index, ms(latest), ms(latest_announced),
      bad_resends, chunks, static_cast<double>(chunks) * 0.1 / 3600.0, gaps, rss_early, rss_end,
      rss_end - rss_early, kPeakMemory, peak, fds_early, fds_end,
      static_cast<long long>(fds_end) - static_cast<long long>(fds_early));
  if (lost > 0) {
    const std::string& log = bridge.err();
    std::fprintf(stderr, "the bridge's log, last 4 KiB:\n%s\n",
                 log.substr(log.size() > 4096 ? log.size() - 4096 : 0).c_str());
  }
  return lost == 0 && bad_resends == 0 && stalls == 0 && wrong_index == 0 ? 0 : 1;
}
