// The control interface under load from a loopback client, with a run streaming to a notes sink:
// GET /v1/status latency over one kept-alive connection, then audio WebSocket ingest (MB/s and the
// bridge's CPU) while the run passes the audio on.
//
//   bench_control_load           10,000 status requests, 256 MiB of audio
//   bench_control_load --quick   1,000 status requests, 32 MiB of audio

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/websocket.hpp"
#include "proc_stat.hpp"
#include "standins/notes_server.hpp"
#include "standins/process.hpp"
#include "stats.hpp"
#include "support/http_call.hpp"
#include "support/run_until.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// One blocking request on a kept-alive connection; returns the status (0 on failure).
int Get(int fd, const std::string& path) {
  // HTTP/1.1 keeps the connection open without being asked, so no Connection header is needed for
  // the next call to reuse fd.
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer bench\r\n\r\n";
  // A short send counts as a failure; the rest is not retried.
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return 0;
  std::string in;
  char buf[8192];
  std::size_t head_end = std::string::npos, want = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<std::size_t>(n));
    // The search covers all bytes so far, because the blank line may be split between two reads.
    // Once found, head_end stays fixed and the length is parsed just once.
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      std::smatch m;
      std::string head = in.substr(0, head_end);
      // Header names may come in any case. Without a Content-Length, want stays 0 and the response
      // ends with its head.
      if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase))) {
        want = std::stoul(m[1]);
      }
    }
    // The peer keeps the connection open, so the end must come from the length: with head_end 120
    // and a body of 300, reading stops at 424 bytes. Bytes left unread would be taken for the
    // start of the next response.
    if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
  }
  // "HTTP/1.1 " is nine characters long, so the three digits of the status begin at offset 9.
  return std::stoi(in.substr(9, 3));
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int requests = quick ? 1000 : 10000;
  // The shift turns MiB into bytes: 32 << 20 is 33,554,432.
  const std::size_t audio_bytes = (quick ? 32u : 256u) << 20;

  asio::io_context io;
  standins::NotesServer sink(io.get_executor());
  sink.keep_binary = false;
  std::size_t sunk = 0;
  sink.on_message = [&](const standins::NotesConnection&, const standins::Received& m) {
    // Text messages are left out, so sunk counts audio bytes alone.
    if (!m.text) sunk += m.data.size();
  };
  standins::ChildOptions opts;
  // Port 0 lets the system pick a free port, which is read back from the bridge's output below.
  opts.argv = {BRIDGE_EXE, "--control", "127.0.0.1:0"};
  opts.env["TARNWICK_CONTROL_TOKEN"] = "bench";
  opts.stdin_mode = standins::StdinMode::kPipe;
  standins::Child bridge(io, opts);
  // Waiting for the newline keeps the port from being read half written.
  if (!support::RunUntil(io, [&] { return bridge.out().find('\n') != std::string::npos; }))
    return 1;
  std::smatch m;
  // The matches in m point into this string, so it must outlive their last use, in the WebSocket
  // URL.
  const std::string out = bridge.out();
  if (!std::regex_search(out, m, std::regex(R"re(http://127\.0\.0\.1:(\d+))re"))) return 1;
  const int port = std::stoi(m[1]);
  const std::string base = "http://127.0.0.1:" + m[1].str();
  net::Headers auth = {{"Authorization", "Bearer bench"}};
  auto put =
      support::Call(io, "PUT", base + "/v1/settings", auth,
                    R"({"pro_url":"","server_url":")" + sink.url() + R"(","church":"bench"})");
  auto start = support::Call(io, "POST", base + "/v1/start", auth);
  // A 200 from start is not enough: the latency is meant to be measured with a run active, so the
  // sink must have its connection too.
  if (!put || put->status != 200 || !start || start->status != 200 ||
      !support::RunUntil(io, [&] { return sink.accepted() == 1; })) {
    std::fprintf(stderr, "could not start a run:\n%s", bridge.err().c_str());
    return 1;
  }

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With Nagle's algorithm off, small requests go out at once and add no delay to the latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  std::vector<double> ms;
  // The bridge's start-up CPU is subtracted through this reading.
  const double cpu0 = CpuSeconds(bridge.pid());
  for (int i = 0; i < requests; ++i) {
    const auto t0 = Clock::now();
    if (Get(fd, "/v1/status") != 200) {
      std::fprintf(stderr, "status request %d failed\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::close(fd);
  std::printf(
      "GET /v1/status with a run active, %d requests on one connection: p50 %.3f ms  p99 %.3f "
      "ms  max %.3f ms  bridge CPU %.3f s\n",
      requests, Percentile(ms, 0.5), Percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()),
      CpuSeconds(bridge.pid()) - cpu0);

  std::shared_ptr<net::WsConn> ws;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ws = (co_await net::DialWebSocket(
                  base::Context(), "ws://127.0.0.1:" + m[1].str() + "/v1/audio?token=bench", {}))
                 .conn;
      },
      asio::detached);
  if (!support::RunUntil(io, [&] { return ws != nullptr; })) return 1;
  // 3200 bytes are 100 ms of 16 kHz 16-bit mono; the second size is 65,536 bytes.
  for (std::size_t message : {std::size_t{3200}, std::size_t{64} << 10}) {
    bool done = false;
    const std::size_t sunk0 = sunk;
    const double cpu1 = CpuSeconds(bridge.pid());
    const auto t0 = Clock::now();
    // The coroutine holds references to this pass's locals, so it must end before they go out of
    // scope.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const std::string chunk(message, '\x01');
          for (std::size_t sent = 0; sent < audio_bytes; sent += message) {
            const base::Error err = co_await ws->Write(net::MessageKind::kBinary, chunk, 5s);
            if (err) break;
          }
          // Reached after a failed write as well, so the wait below does not run to its limit.
          done = true;
        },
        asio::detached);
    support::RunUntil(
        io, [&] { return done; }, 300s);
    // Taken before the drain, so those 200 ms do not lower the ingest rate.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The condition never holds, so io runs for the whole time; sunk grows only while io runs.
    support::RunUntil(
        io, [&] { return false; }, 200ms);  // let the run drain what it holds
    const double mib = static_cast<double>(audio_bytes) / (1 << 20);
    std::printf(
        "audio ingest, %zu-byte messages: %.0f MiB in %.2f s = %.1f MiB/s; passed on to the "
        "notes sink %.1f MiB (the rest dropped by the full 2 s queue); bridge CPU %.2f s "
        "(%.3f s per MiB)\n",
        message, mib, secs, mib / secs, static_cast<double>(sunk - sunk0) / (1 << 20),
        CpuSeconds(bridge.pid()) - cpu1, (CpuSeconds(bridge.pid()) - cpu1) / mib);
  }
  // Read before the bridge is told to end, since the reading needs a live process.
  std::printf("%s %.1f MiB\n", kPeakMemory, PeakRssMiB(bridge.pid()));
  bridge.CloseStdin();
  bridge.Wait();
  return bridge.exit_code() == 0 ? 0 : 1;
}
