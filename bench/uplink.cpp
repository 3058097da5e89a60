// How the bridge fares on a thin uplink, alone and shared with a bulk flow. Two network
// namespaces of this process's own joined by a veth pair: on one side the bridge, ProPresenter's
// stand-in and (in the last case) a bulk TCP sender, behind a tc token-bucket shaper on their way
// out; on the other the notes stand-in (and the bulk flow's sink). At each rate the run streams
// audio at its real pace while ProPresenter moves to a new slide every 2 s; then the run stops,
// sending the end of the service. Reported per rate:
//   slides    delivered of shown
//   p50, p99  slide latency: the record on ProPresenter's stream to its arrival at the notes
//             stand-in (the follower's 80 ms settle time included)
//   audio     chunks delivered as a share of those produced, and the gaps among them
//   reconn    reconnections to the notes server
//   linger    connections to the notes server given up but not gone (any TCP state but the one
//             live connection and TIME-WAIT): the most at once during the run, and 1 s after it
//   end       the stop to the end of the service's arrival
//
// The shaper sits on the sending computer's own interface, as when that computer's link is the
// thin one; TCP congestion control is cubic, as on macOS and most Linux systems.
//
// With --modem the shaper sits instead in a third namespace between the two, a forwarding
// "modem" whose token bucket carries the rate and queues at most a given depth of it (tail drop),
// as a cable, DSL or LTE modem's deep buffer does; the sending computer's own link is fast. Its
// table runs 16, 24 and 48 kB/s with buffers of 0.25, 1, 2 and 4 s, then 64 kB/s beside the bulk
// flow with buffers of 1 and 2 s, the flow starting with the bridge or 10 s before it.
//
//   bench_uplink [--quick] [--seconds N] [KBIT...]   60 s (--quick: 20 s) at each rate, or only
//                                                    at those given
//   bench_uplink --modem [--quick] [--seconds N] [KB/S...]
//   --budget: audio keeps within the in-flight budget (Config::audio_budget)
//                                      (both need root: network namespaces, veth and tc)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "audio/push_source.hpp"
#include "bridge/run.hpp"
#include "standins/notes_server.hpp"
#include "standins/propresenter_server.hpp"
#include "stats.hpp"
#include "support/run_harness.hpp"
#include "support/run_until.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(__linux__)

namespace {

constexpr const char* kNear = "10.77.0.1";  // the bridge's side
constexpr const char* kFar = "10.77.0.2";   // the notes server's side, without a modem
// With a modem: its two sides, and the notes server behind it.
constexpr const char* kModemIn = "10.77.0.2";
constexpr const char* kModemOut = "10.78.0.1";
constexpr const char* kFarBehindModem = "10.78.0.2";

bool Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) == 0) return true;
  std::fprintf(stderr, "bench_uplink: failed: %s\n", cmd.c_str());
  return false;
}

int OpenNs() {
  return ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
}

bool Enter(int ns) {
  return ::setns(ns, CLONE_NEWNET) == 0;
}

// A fresh network namespace for this process, with its loopback up; its descriptor, or -1.
int NewNs() {
  if (::unshare(CLONE_NEWNET) != 0) return -1;
  if (!Sh("ip link set lo up")) return -1;
  return OpenNs();
}

std::string Slide(int n) {
  return R"({"current":{"text":"Slide )" + std::to_string(n) + R"(","notes":"","uuid":"u)" +
         std::to_string(n) + R"("}})";
}

// TCP connections of this namespace to `port` that are given up but not gone: any state but
// TIME-WAIT, less the one live connection while the run is `live`. Read from the kernel's table of
// this namespace.
std::size_t Lingering(std::uint16_t port, bool live) {
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  std::size_t established = 0;
  std::size_t other = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state;
    f >> sl >> local >> remote >> state;
    const auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) != port) continue;
    const auto st = std::stoul(state, nullptr, 16);
    if (st == 1) {
      ++established;
    } else if (st != 6 && st != 10) {  // TIME-WAIT and LISTEN
      ++other;
    }
  }
  if (live && established > 0) --established;
  return other + established;
}

// One case: the link's rate, and the depth of the modem's buffer (none: the shaper is on the
// sending computer's interface).
struct Link {
  int kbit = 0;
  bool bulk = false;
  std::optional<double> modem_s;
  // The bulk flow starts this long before the bridge, as a livestream already running does.
  Clock::duration head_start{};
};

struct Row {
  Link link;
  int shown = 0;
  int delivered = 0;
  std::vector<double> latency;  // seconds
  std::uint32_t produced = 0;
  std::size_t audio = 0;  // distinct chunks delivered
  std::size_t gaps = 0;
  std::size_t reconnections = 0;
  std::size_t linger_max = 0;
  std::size_t linger_after = 0;
  double end = -1;  // seconds; -1: never arrived
  std::map<std::string, int> reasons;
  bool ok = true;
};

// A bulk sender that keeps the shaped link full, as a livestream's upload would.
asio::awaitable<void> Bulk(tcp::socket& sock, std::shared_ptr<bool> on) {
  const std::string data(64 * 1024, 'b');
  while (*on) {
    auto [ec, n] =
        co_await asio::async_write(sock, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> Sink(tcp::acceptor& acceptor) {
  auto [aec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] =
        co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Joins the namespaces `near` and `far` directly, shaped on the way out of `near`; leaves this
// process in `far`. The far side's address, or empty.
std::string Direct(int near, int far, int kbit) {
  if (!Enter(near)) return "";
  const bool ok =
      Sh(fmt::format("ip link add up0 type veth peer name up1 netns /proc/{}/fd/{}", ::getpid(),
                     far)) &&
      Sh(fmt::format("ip addr add {}/24 dev up0 && ip link set up0 up", kNear)) &&
      Sh(fmt::format("tc qdisc add dev up0 root tbf rate {}kbit burst 4kb latency 200ms", kbit)) &&
      Enter(far) && Sh(fmt::format("ip addr add {}/24 dev up1 && ip link set up1 up", kFar));
  return ok ? kFar : "";
}

// Joins `near` and `far` through the namespace `modem`, which forwards at `kbit` and queues at
// most `depth_s` seconds of it towards `far`; leaves this process in `far`. The far side's
// address, or empty.
std::string ThroughModem(int near, int modem, int far, int kbit, double depth_s) {
  const auto limit = static_cast<long>(kbit * 1000 / 8 * depth_s);
  const bool ok =
      Enter(near) &&
      Sh(fmt::format("ip link add up0 type veth peer name up1 netns /proc/{}/fd/{}", ::getpid(),
                     modem)) &&
      Sh(fmt::format("ip addr add {}/24 dev up0 && ip link set up0 up", kNear)) && Enter(modem) &&
      Sh(fmt::format("ip link add dn0 type veth peer name dn1 netns /proc/{}/fd/{}", ::getpid(),
                     far)) &&
      Sh(fmt::format("ip addr add {}/24 dev up1 && ip link set up1 up", kModemIn)) &&
      Sh(fmt::format("ip addr add {}/24 dev dn0 && ip link set dn0 up", kModemOut)) &&
      Sh("sysctl -qw net.ipv4.ip_forward=1") &&
      Sh(fmt::format("tc qdisc add dev dn0 root tbf rate {}kbit burst 3kb limit {}", kbit,
                     std::max(limit, 3000L))) &&
      Enter(far) &&
      Sh(fmt::format("ip addr add {}/24 dev dn1 && ip link set dn1 up", kFarBehindModem)) &&
      Sh(fmt::format("ip route add 10.77.0.0/24 via {}", kModemOut));
  return ok ? kFarBehindModem : "";
}

Row Measure(int orig, const Link& link, bool budget, Clock::duration length) {
  Row row;
  row.link = link;
  const bool bulk = link.bulk;
  const auto fail = [&row](const char* what) {
    std::fprintf(stderr, "bench_uplink: %s\n", what);
    row.ok = false;
    return row;
  };
  if (!Enter(orig)) return fail("cannot return to the first network namespace");
  const int far = NewNs();
  const int modem = far < 0 || !link.modem_s ? -1 : NewNs();
  const int near = far < 0 ? -1 : NewNs();
  if (near < 0 || (link.modem_s && modem < 0)) {
    return fail("needs root (or CAP_SYS_ADMIN) and the ip command");
  }
  const std::string far_addr = link.modem_s
                                   ? ThroughModem(near, modem, far, link.kbit, *link.modem_s)
                                   : Direct(near, far, link.kbit);
  if (far_addr.empty()) return fail("cannot set up the link");

  asio::io_context io;
  // The far side's sockets are made in its namespace.
  standins::NotesServer notes(io.get_executor(), 0, far_addr);
  notes.keep_binary = false;
  tcp::acceptor sink(io, tcp::endpoint(asio::ip::make_address(far_addr), 0));
  // Per route, once both ends are up (bringing them up renews the route): a namespace may not be
  // allowed to change its default.
  const std::string route =
      link.modem_s
          ? fmt::format("ip route replace 10.78.0.0/24 via {} src {} congctl cubic", kModemIn,
                        kNear)
          : fmt::format("ip route replace 10.77.0.0/24 dev up0 src {} congctl cubic", kNear);
  if (!Enter(near) ||
      !Sh(fmt::format("{} && ip route get {} | grep -q 'congctl cubic'", route, far_addr))) {
    return fail("cannot set up the near side");
  }
  standins::ProPresenterServer pro(io.get_executor());
  pro.Set("/v1/status/slide", 200, Slide(0));
  pro.Set("/v1/presentation/slide_index", 200,
          R"({"presentation_index":{"index":0,"presentation_id":{"uuid":"p","name":"Bench"}}})");
  pro.Set("/v1/status/layers", 200, R"({"slide":true})");

  std::map<int, Clock::time_point> shown;
  std::set<int> arrived;
  std::set<std::uint32_t> chunks;
  std::optional<std::uint32_t> last_chunk;
  std::optional<Clock::time_point> stop_at;
  notes.on_message = [&](const standins::NotesConnection&, const standins::Received& m) {
    const auto now = Clock::now();
    if (!m.text) {
      if (m.data.size() < 4) return;
      std::uint32_t seq = 0;
      for (int i = 0; i < 4; ++i)
        seq |= std::uint32_t{static_cast<std::uint8_t>(m.data[i])} << (8 * i);
      if (last_chunk && seq > *last_chunk + 1 && (row.produced == 0 || seq < row.produced))
        ++row.gaps;
      if (!last_chunk || seq > *last_chunk) last_chunk = seq;
      chunks.insert(seq);
      return;
    }
    if (m.data.find(R"("type":"service_ended")") != std::string::npos) {
      if (stop_at && row.end < 0) row.end = std::chrono::duration<double>(now - *stop_at).count();
      return;
    }
    const auto at = m.data.find(R"("id":"u)");
    if (at == std::string::npos) return;
    const int n = std::atoi(m.data.c_str() + at + 7);
    const auto it = shown.find(n);
    if (it == shown.end() || !arrived.insert(n).second) return;
    row.latency.push_back(std::chrono::duration<double>(now - it->second).count());
  };

  bridge::Config cfg;
  cfg.pro_url = pro.url();
  cfg.server_url = notes.url();
  cfg.church = "bench";
  cfg.end_on_exit = true;
  cfg.audio_budget = budget;
  std::size_t connected = 0;
  cfg.on_event = [&](const bridge::Event& e) {
    if (e.kind != bridge::EventKind::kServer) return;
    if (e.connected) {
      ++connected;
    } else {
      ++row.reasons[e.err];
    }
  };
  auto push = std::make_shared<audio::PushSource>(io.get_executor());
  cfg.audio = push;

  auto on = std::make_shared<bool>(true);
  tcp::socket bulk_sock(io);
  if (bulk) {
    asio::co_spawn(io, Sink(sink), asio::detached);
    boost::system::error_code ec;
    bulk_sock.connect(sink.local_endpoint(), ec);
    if (ec) return fail("cannot connect the bulk flow");
    asio::co_spawn(io, Bulk(bulk_sock, on), asio::detached);
    support::RunUntil(
        io, [] { return false; },
        std::chrono::duration_cast<std::chrono::milliseconds>(link.head_start));
  }

  auto run = support::StartRun(io, cfg);
  if (!support::RunUntil(
          io, [&] { return connected == 1; }, 20s)) {
    return fail("the bridge did not connect");
  }

  // Audio at its real pace, numbered, until the run has stopped; a new slide every 2 s until 3 s
  // before the stop, so that each has time to arrive.
  const auto begin = Clock::now();
  const auto stop = begin + length;
  int slide = 0;
  asio::co_spawn(
      io,
      [&, on]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        for (std::uint32_t tick = 0; *on; ++tick) {
          audio::Chunk chunk(audio::kChunkBytes, 0);
          for (int i = 0; i < 4; ++i) chunk[i] = static_cast<std::uint8_t>(tick >> (8 * i));
          push->Push(std::move(chunk));
          if (tick % 20 == 10 && Clock::now() < stop - 3s) {
            ++slide;
            shown[slide] = Clock::now();
            pro.Push(R"({"url":"status/slide","data":)" + Slide(slide) + "}");
            pro.Push(R"({"url":"presentation/slide_index","data":{"presentation_index":{"index":)" +
                     std::to_string(slide) +
                     R"(,"presentation_id":{"uuid":"p","name":"Bench"}}}})");
          }
          t.expires_at(begin + (tick + 1) * 100ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);

  const auto sample = [&](Clock::time_point until) {
    while (Clock::now() < until) {
      support::RunUntil(
          io, [] { return false; }, 500ms);
      row.linger_max = std::max(row.linger_max, Lingering(notes.port(), true));
    }
  };
  // Chunks produced up to 1 s before the stop are owed; later ones may still be on their way.
  sample(stop - 1s);
  row.produced = static_cast<std::uint32_t>((Clock::now() - begin) / 100ms);
  sample(stop);
  // The stop comes while audio still flows, as at the end of a real service.
  stop_at = Clock::now();
  run->ctx.Cancel();
  if (!support::RunUntil(
          io, [&] { return run->result.has_value(); }, 30s))
    return fail("the run did not stop");
  *on = false;
  row.shown = slide;
  row.delivered = static_cast<int>(arrived.size());
  support::RunUntil(
      io, [] { return false; }, 1s);
  row.linger_after = Lingering(notes.port(), false);
  row.audio = static_cast<std::size_t>(std::count_if(
      chunks.begin(), chunks.end(), [&](std::uint32_t c) { return c < row.produced; }));
  row.reconnections = connected - 1;
  boost::system::error_code ignored;
  bulk_sock.close(ignored);
  notes.Stop();
  pro.Stop();
  support::RunUntil(
      io, [] { return false; }, 100ms);
  ::close(near);
  if (modem >= 0) ::close(modem);
  ::close(far);
  return row;
}

std::string Seconds(const std::vector<double>& v, double p) {
  return v.empty() ? "-" : fmt::format("{:.2f} s", Percentile(v, p));
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  bool modem = false;
  bool budget = false;
  int seconds = 0;
  std::vector<int> only;  // rates asked for; none: all
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--modem") {
      modem = true;
    } else if (a == "--budget") {
      budget = true;
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      only.push_back(std::atoi(a.c_str()));
    }
  }
  const Clock::duration length = seconds > 0 ? std::chrono::seconds(seconds)
                                 : quick     ? std::chrono::seconds(20)
                                             : std::chrono::seconds(60);
  const int orig = OpenNs();
  if (orig < 0) {
    std::fprintf(stderr, "bench_uplink: cannot open this process's network namespace\n");
    return 2;
  }
  std::vector<Link> cases;
  if (modem) {
    // Rates in kB/s on the command line, kbit/s inside.
    for (const int kB : {16, 24, 48}) {
      for (const double depth : {0.25, 1.0, 2.0, 4.0}) cases.push_back({kB * 8, false, depth});
    }
    for (const double depth : {1.0, 2.0}) {
      cases.push_back({64 * 8, true, depth});
      cases.push_back({64 * 8, true, depth, 10s});
    }
  } else {
    cases = {
        {64, false, {}}, {128, false, {}}, {256, false, {}}, {512, false, {}}, {2000, true, {}}};
  }
  const auto name = [](const Link& l) {
    const std::string rate =
        l.modem_s ? fmt::format("{} kB/s", l.kbit / 8) : fmt::format("{} kbit/s", l.kbit);
    return fmt::format("{}{}{}{}", rate,
                       l.modem_s ? fmt::format(", {:g} s buffer", *l.modem_s) : std::string(),
                       l.bulk ? " + bulk flow" : "",
                       l.head_start > Clock::duration::zero() ? " (10 s ahead)" : "");
  };
  std::printf("%-44s %8s %8s %8s %14s %7s %6s %13s %8s\n", "uplink", "slides", "p50", "p99",
              "audio", "gaps", "reconn", "linger", "end");
  bool ok = true;
  std::vector<Row> rows;
  for (const auto& c : cases) {
    const int asked = c.modem_s ? c.kbit / 8 : c.kbit;
    if (!only.empty() && std::find(only.begin(), only.end(), asked) == only.end()) continue;
    Row r = Measure(orig, c, budget, length);
    ok = ok && r.ok;
    std::printf("%-44s %8s %8s %8s %14s %7zu %6zu %13s %8s\n", name(r.link).c_str(),
                fmt::format("{}/{}", r.delivered, r.shown).c_str(), Seconds(r.latency, 0.5).c_str(),
                Seconds(r.latency, 0.99).c_str(),
                fmt::format("{:.0f}% of {}",
                            r.produced ? 100.0 * static_cast<double>(r.audio) / r.produced : 0.0,
                            r.produced)
                    .c_str(),
                r.gaps, r.reconnections,
                fmt::format("{} / {}", r.linger_max, r.linger_after).c_str(),
                r.end < 0 ? "-" : fmt::format("{:.2f} s", r.end).c_str());
    std::fflush(stdout);
    rows.push_back(std::move(r));
  }
  for (const auto& r : rows) {
    for (const auto& [why, n] : r.reasons) {
      std::printf("  %s: disconnected %d× (%s)\n", name(r.link).c_str(), n, why.c_str());
    }
  }
  return ok ? 0 : 1;
}

#else

int main() {
  std::fprintf(stderr, "bench_uplink: Linux only (it shapes a link between network namespaces)\n");
  return 2;
}

#endif
