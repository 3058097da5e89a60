// A stand-in for the notes server that prints what the bridge sends: each slide with its extras,
// each service_ended, and a one-line audio summary per second. "s" on its terminal (or, on POSIX
// systems, SIGUSR1) asks the bridge to stop.

#include <array>
#include <csignal>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/text.hpp"
#include "events/events.hpp"
#include "base/sync.hpp"
#include "standins/notes_server.hpp"
#include "standins/terminal.hpp"
#include "stream/stdin_stream.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// std::endl flushes every line, so a program that reads this output through a pipe, as the demo
// does, gets it at once and not when a buffer fills.
void Print(const std::string& line) {
  std::cout << line << std::endl;
}

// A string comes back without quotes, a null pointer as "", and anything else as its JSON text, so
// an index of 3 prints as 3 and a JSON null as null.
std::string Str(const json::value* v) {
  if (v && v->is_string()) return std::string(v->as_string());
  return v ? json::serialize(*v) : "";
}

// Text that is not JSON, has another type or lacks a "data" object falls through to the last
// branch and is shown raw, cut short, so nothing the bridge sends as text goes unseen.
void PrintText(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  const json::object* o = ec ? nullptr : v.if_object();
  // contains comes first because at throws on a missing key; a "data" that is not an object gives
  // null here too.
  const json::object* data = o && o->contains("data") ? o->at("data").if_object() : nullptr;
  const std::string type = o ? Str(o->if_contains("type")) : "";
  if (type == events::kSlideType && data) {
    // The demo looks for "slide #", the index and a space at the start of this line to learn that
    // the last slide has arrived, so this wording must stay in step with it.
    std::string line = fmt::format("slide #{} {} ({})", Str(data->if_contains("index")),
                                   base::QuoteN(Str(data->if_contains("text")), 60),
                                   Str(data->if_contains("presentation")));
    if (const json::value* ex = data->if_contains("extras"); ex && ex->is_object()) {
      for (const auto& kv : ex->as_object()) {
        line += fmt::format("\n    @{}: {}", std::string(kv.key()), base::Quote(Str(&kv.value())));
      }
    }
    Print(line);
  } else if (type == events::kServiceEndedType && data) {
    Print("service ended at " + Str(data->if_contains("at")));
  } else {
    Print("text message: " + base::QuoteN(text, 120));
  }
}

struct Usage {
  std::uint16_t port = 8787;
  std::string token;
};

Usage ParseArgs(int argc, char** argv) {
  Usage u;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes what follows "=", as in --port=9000, or else the next argument; the latter moves the
    // loop's own i on, so the value is not read again as a flag.
    auto value = [&]() -> std::string {
      if (auto eq = a.find('='); eq != std::string::npos) return a.substr(eq + 1);
      if (i + 1 < argc) return argv[++i];
      std::cerr << "missing value for " << a << "\n";
      std::exit(2);
    };
    if (a.starts_with("--port") || a.starts_with("-port")) {
      u.port = static_cast<std::uint16_t>(std::stoi(value()));
    } else if (a.starts_with("--token") || a.starts_with("-token")) {
      u.token = value();
    } else {
      std::cerr << "usage: notes-sink [--port 8787] [--token T]\n"
                   "  prints what a bridge sends; press s to ask it to stop\n";
      std::exit(a == "-h" || a == "--help" ? 0 : 2);
    }
  }
  return u;
}

// Asks the bridge to stop on each "s" of standard input, until `ctx` ends or the input does.
asio::awaitable<void> ReadKeys(standins::NotesServer& server, base::Context ctx) {
  auto in = stream::NewStdinStream(co_await asio::this_coro::executor);
  std::array<std::uint8_t, 64> buf{};
  for (;;) {
    auto n = co_await in->ReadSome(ctx, buf);
    if (!n) break;
    // One read can bring several bytes. Each s counts as its own request, and other bytes, such as
    // the newline after it, are ignored.
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] == 's' || buf[i] == 'S') {
        Print("asking the bridge to stop");
        server.SendShutdown();
      }
    }
  }
  (void)in->Close();
}

}  // namespace

int main(int argc, char** argv) {
  standins::PrepareStdio();
  const Usage usage = ParseArgs(argc, argv);
  asio::io_context io;
  std::unique_ptr<standins::NotesServer> server;
  try {
    server = std::make_unique<standins::NotesServer>(io.get_executor(), usage.port);
  } catch (const std::exception& e) {
    // The demo takes "cannot listen on" in a line of this program as a failed start, so the phrase
    // matters.
    std::cerr << "notes-sink: cannot listen on 127.0.0.1:" << usage.port << ": " << e.what()
              << "\n";
    return 1;
  }
  server->keep_binary = false;
  server->RequireToken(usage.token);
  server->SetStats(200, R"({"listeners":0})");

  // Totals for the present second: on_message adds to them, and the timer prints and clears them.
  // Both run inside io.run on this one thread, so they need no lock.
  std::size_t chunks = 0, bytes = 0, gaps = 0;
  auto last_chunk = std::chrono::steady_clock::time_point{};
  server->on_connect = [](const standins::NotesConnection& c) {
    Print(fmt::format("bridge connected: {}{}", c.target,
                      c.header("authorization") ? " (with a token)" : ""));
  };
  server->on_end = [](const standins::NotesConnection& c) {
    if (c.close_code) {
      Print(fmt::format("bridge closed: {} {}", *c.close_code, base::Quote(c.close_reason)));
    } else {
      Print("bridge dropped the connection");
    }
  };
  server->on_message = [&](const standins::NotesConnection&, const standins::Received& m) {
    if (m.text) return PrintText(m.data);
    const auto now = std::chrono::steady_clock::now();
    // Chunks arriving at 0, 100 and 400 ms make one gap, since 300 ms is over the limit. The first
    // chunk after a reset finds chunks at 0 and is not compared with the one before it.
    if (chunks > 0 && now - last_chunk > 250ms) ++gaps;
    last_chunk = now;
    ++chunks;
    bytes += m.data.size();
  };

  asio::steady_timer tick(io);
  // A named std::function, since the lambda has to call itself to arm the next second; it is held
  // by reference and must live until io.run returns.
  std::function<void()> every_second = [&] {
    tick.expires_after(1s);
    tick.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      // A second without audio prints nothing.
      if (chunks > 0)
        Print(fmt::format("audio: {} chunks, {} bytes, {} gaps", chunks, bytes, gaps));
      chunks = bytes = gaps = 0;
      every_second();
    });
  };
  every_second();

  // "s" on a terminal, without waiting for Enter.
  const standins::KeyMode keys;
  if (keys.tty()) {
    // The demo starts the bridge only after a line beginning "notes-sink listening on ", so both
    // forms share that start.
    Print("notes-sink listening on " + server->url() + "; press s to ask the bridge to stop");
  } else {
    Print("notes-sink listening on " + server->url());
  }
  const base::Context reading;
  base::Spawn(io.get_executor(), ReadKeys(*server, reading));

  asio::signal_set signals(io);
  standins::AddStopSignals(signals);
#if defined(_WIN32)
  constexpr int kAskToStop = -1;  // no such signal
#else
  constexpr int kAskToStop = SIGUSR1;
  signals.add(SIGUSR1);
#endif
  std::function<void()> on_signal = [&] {
    signals.async_wait([&](boost::system::error_code ec, int sig) {
      if (ec) return;
      // A wait covers one signal, so this branch arms the next one; the stop path below does not,
      // because the program is ending.
      if (sig == kAskToStop) {
        Print("asking the bridge to stop");
        server->SendShutdown();
        return on_signal();
      }
      reading.Cancel();
      server->Stop();
      // The timer arms itself again every second, so io.run would not run out of work by itself;
      // this makes it return.
      io.stop();
    });
  };
  on_signal();
  io.run();
  return 0;
}
