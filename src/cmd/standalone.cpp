#include "cmd/standalone.hpp"

#include <csignal>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "audio/file_source.hpp"
#include "audio/mic_source.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "bridge/run.hpp"
#include "cmd/signals.hpp"
#include "stream/stdin_stream.hpp"

namespace cmd {

namespace asio = boost::asio;
using namespace std::chrono_literals;

int RunStandalone(const Options& opts, const RunSettings& settings) {
  if (settings.audio_err) {
    base::Log(settings.audio_err.message());
    return 1;
  }

  // One thread runs everything: no locking inside the event loop.
  asio::io_context io(1);
  const auto ex = io.get_executor();
  std::shared_ptr<audio::Source> source;
  std::shared_ptr<audio::Source> file;  // closed at the end
  std::shared_ptr<audio::Source> mic;   // closed at the end
  if (settings.audio == AudioInput::kMic) {
    auto m = audio::OpenMic(ex, opts.audio_mic);
    if (!m) {
      base::Log(fmt::format("microphone: {}", m.error()));
      return 1;
    }
    base::Log(fmt::format("audio: live from microphone {}", base::Quote(opts.audio_mic)));
    source = mic = std::move(*m);
  } else if (settings.audio == AudioInput::kFile) {
    auto f = audio::OpenFile(
        opts.audio_file,
        audio::FileOptions{.speed = opts.speed, .loop = opts.loop, .start = opts.start});
    if (!f) {
      base::Log(fmt::format("audio file: {}", f.error()));
      return 1;
    }
    source = file = std::move(*f);
  } else if (settings.audio == AudioInput::kStdin) {
    source = std::make_shared<audio::ReaderSource>(stream::NewStdinStream(ex));
  }

  // From here on SIGINT and SIGTERM no longer end the process: the first cancels the run and
  // later ones are absorbed, so a second Ctrl-C cannot cut the close short.
  const base::Context ctx;
  SignalCatcher signals(io, [&] { ctx.Cancel(); });

  bridge::Config cfg = settings.config;
  cfg.audio = source;
  cfg.logf = base::StdLogf();

  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (auto err = co_await bridge::Run(ctx, cfg)) {
          base::Log(err.message());
          status = 1;
        } else {
          (void)co_await base::Sleep(base::Context(), 100ms);
        }
        signals.Stop();
        if (file) (void)file->Close();
        if (mic) (void)mic->Close();
        io.stop();
      },
      asio::detached);
  io.run();
  return status;
}

}  // namespace cmd
