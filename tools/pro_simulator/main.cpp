// A stand-in for ProPresenter's network API on 127.0.0.1, for rehearsing with the bridge (or
// browsing libraries from an app) without ProPresenter at hand. It shows the slides of one
// presentation from a content file (content.hpp) and prints each change. Slides advance on a
// timer (--every), on a key press when standard input is a terminal (space or n next, p previous,
// b blank the output, c clear the slide, s show it again, q quit), or on a line of standard input
// otherwise ("next", "prev", "blank", "clear", "show", "quit"). Disabled slides are skipped when
// advancing, as ProPresenter does.
//
// It answers as ProPresenter does by its public API description and the reports of people who use
// it: the update stream carries a record only when an item it follows changes, so a slide that
// stays up sends nothing; timer/system_time ticks once a second on the streams that asked for it
// (--no-heartbeat plays an older ProPresenter that refuses that name with 400 and a JSON list of
// the unknown names, --refuse-heartbeat one that refuses it in other words); `current` is null on
// a slide without text and `next` on the last slide; `presentation_index` is null until a
// presentation shows; /version gives `name`, `platform`, `os_version`, `host_description` and
// `api_version`. It can also forget as users report some versions do: --miss-updates leaves a
// seeded share of the changes off the stream while the GETs answer the new state, --late-index
// sends presentation/slide_index after status/slide, --silent-heartbeat accepts timer/system_time
// and never sends it.
//
//   pro-simulator [--port 50001] [--file CONTENT.json] [--every 4s] [--loop]
//                 [--presentation UUID] [--no-heartbeat] [--miss-updates 0.3]
//                 [--late-index 150ms] [--silent-heartbeat] [--refuse-heartbeat 404:BODY]

#include <algorithm>
#include <csignal>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "console.hpp"
#include "content.hpp"
#include "flags.hpp"
#include "routes.hpp"
#include "sermon.hpp"
#include "simulator.hpp"
#include "standins/propresenter_server.hpp"
#include "standins/terminal.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace simulator {
namespace {

asio::awaitable<void> Autoplay(Simulator& sim, base::Context ctx, base::Duration every) {
  for (;;) {
    if (!sim.can_advance()) {
      const base::Error stopped = co_await sim.moved().Wait(ctx);
      if (stopped) co_return;
      continue;
    }
    const auto wake = co_await sim.moved().WaitUntil(ctx, std::chrono::steady_clock::now() + every);
    if (wake == base::Wake::kDone) co_return;
    if (wake == base::Wake::kDeadline) sim.Next(true);
  }
}

int Main(int argc, char** argv) {
  standins::PrepareStdio();
  Options opts;
  if (auto code = ParseArgs(argc, argv, opts)) return *code;
  if (opts.file.empty()) opts.file = InstalledSermon();
  if (opts.file.empty()) {
    std::cerr << "pro-simulator: cannot tell where this program is; give --file\n";
    return 2;
  }

  auto content = LoadContent(opts.file);
  if (!content) {
    std::cerr << "pro-simulator: " << content.error().message() << "\n";
    return 1;
  }
  const PresentationDef* shown = FindPresentation(*content, opts.presentation);
  if (!shown) {
    std::cerr << "pro-simulator: no presentation " << base::Quote(opts.presentation) << " in "
              << opts.file << "\n";
    return 1;
  }
  if (std::none_of(shown->groups.begin(), shown->groups.end(), [](const GroupDef& g) {
        return std::any_of(g.slides.begin(), g.slides.end(),
                           [](const SlideDef& s) { return s.enabled; });
      })) {
    std::cerr << "pro-simulator: presentation " << base::Quote(shown->name)
              << " has no enabled slide\n";
    return 1;
  }

  asio::io_context io;
  std::unique_ptr<standins::ProPresenterServer> server;
  try {
    server = std::make_unique<standins::ProPresenterServer>(io.get_executor(), opts.port);
  } catch (const boost::system::system_error& e) {
    std::cerr << "pro-simulator: cannot listen on 127.0.0.1:" << opts.port << ": "
              << e.code().message() << "\n";
    return 1;
  }
  const std::string shown_uuid = shown->uuid;
  Simulator sim(io.get_executor(), *server, std::move(*content), shown_uuid, opts.loop);
  server->keep_requests = false;
  server->knows_heartbeat = opts.heartbeat;
  server->SetHeartbeat(!opts.silent_heartbeat);
  if (opts.refusal_status) {
    server->heartbeat_refusal =
        standins::ProAnswer{*opts.refusal_status,
                            opts.refusal_body.starts_with('[') || opts.refusal_body.starts_with('{')
                                ? "application/json"
                                : "text/plain",
                            opts.refusal_body, standins::ProAnswer::Send::kWhole};
  }
  server->Forget({.miss = opts.miss_updates,
                  .late_index = opts.late_index.count() > 0 ? 1.0 : 0.0,
                  .late_by = std::chrono::duration_cast<std::chrono::milliseconds>(opts.late_index),
                  .seed = 1});
  server->handler = [&sim](const std::string& method, const std::string& target,
                           const std::string&) { return Answer(sim, method, target); };

  const KeyMode keys;
  base::Context ctx;
  asio::signal_set signals(io);
  standins::AddStopSignals(signals);
  sim.on_stop = [&] {
    ctx.Cancel();
    boost::system::error_code ignored;
    signals.cancel(ignored);
  };
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) sim.Stop();
  });

  std::string mode = opts.every.count() > 0
                         ? fmt::format("advancing every {}", base::FormatDuration(opts.every))
                         : std::string("advancing by hand");
  if (opts.loop) mode += ", looping";
  Print(fmt::format("listening on {}, showing {} from {} ({})", server->url(),
                    base::Quote(sim.name()), opts.file, mode));
  if (keys.tty()) Print(kKeys);
  sim.Start();

  if (opts.every.count() > 0) base::Spawn(io.get_executor(), Autoplay(sim, ctx, opts.every));
  base::Spawn(io.get_executor(), ReadInput(sim, ctx, keys.tty()));
  io.run();
  return 0;
}

}  // namespace
}  // namespace simulator

int main(int argc, char** argv) {
  return simulator::Main(argc, argv);
}
