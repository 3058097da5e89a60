/*
 * Serves the control interface to a parent app until that app goes away or a signal arrives.
 * RunControl refuses a missing token or an address that is not loopback, opens the server, and
 * only then announces the address as one JSON line. Serving, watching standard input and shutting
 * down are three coroutines on one single-threaded loop. The end of the input and a signal both
 * set `stop`, which wakes the shutdown coroutine.
 */
#include "cmd/control.hpp"

#include <csignal>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json/serialize.hpp>

#include "base/ip.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "base/wire_json.hpp"
#include "cmd/signals.hpp"
#include "control/api.hpp"
#include "control/manager.hpp"
#include "stream/stdin_stream.hpp"

namespace cmd {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The host must be an IP literal, so a name such as localhost is refused. Both outputs may already
// be written when this returns false, so use them only on true. The port is passed on as text,
// unchecked.
bool SplitLoopback(const std::string& addr, std::string& host, std::string& port) {
  std::string_view rest = addr;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.starts_with(':')) return false;
    port = std::string(rest.substr(1));
    if (host.find(':') == std::string::npos) return false;  // brackets are for IPv6 only
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(rest.substr(0, colon));
    port = std::string(rest.substr(colon + 1));
    // A colon left in the host means IPv6 without brackets, where the last colon may belong to the
    // address: "::1:80" is refused.
    if (host.find(':') != std::string::npos) return false;
  }
  if (host.empty() || host.find('%') != std::string::npos) return false;
  const auto ip = base::ParseIp(host);
  if (!ip) return false;
  // The whole 127 block is loopback, so the first byte decides.
  if (ip->is_v4()) return ip->to_v4().to_bytes()[0] == 127;
  const asio::ip::address_v6 v6 = ip->to_v6();
  if (v6.is_loopback()) return true;
  // is_loopback() knows only ::1, so an IPv4 address mapped into IPv6 is unwrapped first. The
  // conversion throws on any other address, hence the test before it.
  return v6.is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
}

int RunControl(const std::string& addr, control::Settings initial) {
  const char* env = std::getenv("TARNWICK_CONTROL_TOKEN");
  const std::string token = env ? env : "";
  if (token.empty()) {
    base::Log("--control needs TARNWICK_CONTROL_TOKEN");
    return 1;
  }
  std::string host, port;
  if (!SplitLoopback(addr, host, port)) {
    base::Log(fmt::format("--control must be a loopback address such as 127.0.0.1:0, got {}",
                          base::Quote(addr)));
    return 1;
  }

  asio::io_context io(1);
  const auto ex = io.get_executor();
  auto listened = net::HttpServer::Listen(ex, host, port);
  if (!listened) {
    base::Log(fmt::format("control: {}", listened.error()));
    return 1;
  }
  std::unique_ptr<net::HttpServer> server = std::move(*listened);
  control::Manager manager(ex, std::move(initial));
  manager.logf = base::StdLogf();

  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const base::Error err = co_await server->Serve(control::HttpApi(manager, token), 10s);
        // A failed Serve stops the loop at once, without the orderly shutdown below, and is the
        // only way to status 1 once the loop runs.
        if (err) {
          base::Log(fmt::format("control: {}", err));
          status = 1;
          io.stop();
        }
      },
      asio::detached);

  // A URL needs the brackets that SplitLoopback removed. The port comes from the server because
  // port 0 lets the system choose one.
  const std::string shown =
      host.find(':') != std::string::npos ? "[" + server->host() + "]" : server->host();
  const std::string line = base::WireJSON(boost::json::object{
                               {"control", fmt::format("http://{}:{}", shown, server->port())}}) +
                           "\n";
  if (!base::WriteAll(1, line)) {
    // The app reads this line; without it nothing can reach us, so there is nothing to serve.
    base::Log("control: cannot write the control address to standard output");
    return 1;
  }

  // Caught until the process exits, so a signal during the stop cannot cut it short.
  base::OneShot stop(ex);
  bool app_gone = false;
  SignalCatcher signals(io, [&] { stop.Set(); });
  std::unique_ptr<stream::ByteStream> in = stream::NewStdinStream(ex);
  const base::Context watching;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 4096> buf;
        // Whatever arrives is thrown away; only the end of the input, or a read error, matters.
        for (;;) {
          const auto got = co_await in->ReadSome(watching, buf);
          if (!got) break;
        }
        // The shutdown cancels this read too, and that must not be taken for the app closing.
        if (watching.Done()) co_return;
        app_gone = true;
        stop.Set();
      },
      asio::detached);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await stop.Wait();
        if (app_gone) base::Log("the app closed; stopping");
        watching.Cancel();
        co_await manager.Stop();
        server->Close();
        // Close only wakes the connections' tasks; a moment on the loop lets them unwind and let go
        // of the manager and server while both still exist, instead of being left half-way by
        // io.stop() and destroyed after them.
        (void)co_await base::Sleep(base::Context(), 100ms);
        io.stop();
      },
      asio::detached);
  io.run();
  (void)in->Close();
  return status;
}

}  // namespace cmd
