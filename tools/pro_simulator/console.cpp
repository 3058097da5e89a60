/*
 * Turns standard input into calls on the simulator. ReadInput pulls in chunks of bytes and passes
 * them on singly to Key, or gathers them up to a newline for Command. Both end in the same
 * simulator calls and do nothing once it has stopped.
 */
#include "console.hpp"

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "base/text.hpp"
#include "stream/stdin_stream.hpp"

namespace simulator {

void Key(Simulator& sim, char key) {
  // ReadInput does not look for a stop between bytes, so keys behind a q in the same chunk still
  // get this far.
  if (sim.stopped()) return;
  switch (key) {
    case ' ':
    case 'n':
      return sim.Next(false);
    case 'p':
      return sim.Prev();
    case 'b':
      return sim.Blank();
    case 'c':
      return sim.Clear();
    case 's':
      return sim.Show();
    case 'q':
      return sim.Stop();
    case 'h':
    case '?':
      return Print(kKeys);
    default:
      return;  // arrow keys and the like arrive as several bytes; ignore them quietly
  }
}

void Command(Simulator& sim, std::string_view line) {
  line = base::TrimSpace(line);
  if (sim.stopped() || line.empty()) return;
  if (line == "next") return sim.Next(false);
  if (line == "prev") return sim.Prev();
  if (line == "blank") return sim.Blank();
  if (line == "clear") return sim.Clear();
  if (line == "show") return sim.Show();
  if (line == "quit") return sim.Stop();
  Print(fmt::format("unknown command {}; use next, prev, blank, clear, show or quit",
                    base::Quote(line)));
}

boost::asio::awaitable<void> ReadInput(Simulator& sim, base::Context ctx, bool tty) {
  auto in = stream::NewStdinStream(co_await boost::asio::this_coro::executor);
  std::array<std::uint8_t, 256> buf{};
  std::string line;
  for (;;) {
    // At the end of the input the timer and the signals still drive the show.
    auto n = co_await in->ReadSome(ctx, buf);
    if (!n) break;
    for (std::size_t i = 0; i < *n; ++i) {
      const char c = static_cast<char>(buf[i]);
      if (tty) {
        Key(sim, c);
      } else if (c == '\n') {
        Command(sim, line);
        line.clear();
      } else {
        line += c;
      }
    }
  }
  // Runs a last line that has no newline: with "next\nquit", quit is still held here when the
  // input ends. On a terminal the line stays empty and Command returns at once.
  if (!ctx.Done()) Command(sim, line);
  in->Close();
}

}  // namespace simulator
