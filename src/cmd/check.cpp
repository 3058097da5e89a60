#include "cmd/check.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include "audio/file_source.hpp"
#include "audio/mic_source.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/json_fields.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "bridge/server.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "propresenter/subscription.hpp"
#include "stream/stdin_stream.hpp"

namespace cmd {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kProLimit = 5s;
// ProPresenter's heartbeat ticks every second.
constexpr base::Duration kHeartbeatLimit = 3s;
// For the first chunk, and for the first second of sound from a microphone.
constexpr base::Duration kAudioLimit = 5s;
constexpr std::size_t kVersionMaxBody = 64 * 1024;
// A microphone is heard within its first second or it counts as silent.
constexpr int kSoundChunks = 10;
// Dither and converter noise stay at the lowest bits; a denied or muted input gives zeros.
constexpr int kSilenceLevel = 2;

// What to do, in the words of the README's troubleshooting table.
constexpr std::string_view kProDown =
    "ProPresenter is closed, its network API is off, or the port is not the one in `--pro`. See "
    "[Turn on ProPresenter's network API](#turn-on-propresenters-network-api).";
constexpr std::string_view kProNotPro =
    "Something answers at `--pro`, but not ProPresenter's network API (ProPresenter 7.9 or "
    "later): check the address and the port in Settings → Network.";
constexpr std::string_view kNoHeartbeat =
    "ProPresenter's update stream went silent: not even its once-a-second heartbeat came. The "
    "bridge reconnects by itself; if it keeps happening, restart ProPresenter.";
constexpr std::string_view kTokenRefused =
    "The token is wrong or missing: check `BRIDGE_TOKEN` in `.env`, and that your shell does not "
    "set an old (or empty) `BRIDGE_TOKEN`, which would win.";
constexpr std::string_view kOtherBridge =
    "A bridge is still running somewhere else for this church (another computer, another "
    "terminal). Stop that one.";
constexpr std::string_view kServerDown =
    "The notes server is not reachable at `--server`: check the address and the internet "
    "connection.";
constexpr std::string_view kFixServer = "Fix `--server`.";
constexpr std::string_view kGiveChurch = "Give `--church`.";
constexpr std::string_view kOneSource = "Pick one audio source.";
constexpr std::string_view kNoFfmpeg =
    "Install ffmpeg (`brew install ffmpeg` on a Mac, `sudo apt-get install ffmpeg` on Linux, "
    "`winget install Gyan.FFmpeg` or ffmpeg.exe beside bridge.exe on Windows).";
constexpr std::string_view kNoDevice =
    "ffmpeg could not open the input (its own message is on standard error): check the name "
    "given to `--audio-mic` (see [The microphone](#the-microphone)).";
constexpr std::string_view kNoSound =
    "The input gives only silence: check that it is the right one, plugged in and not muted.";
// ffmpeg on a Mac goes on without an input it cannot open, as when the permission was refused,
// and then waits for sound that never comes.
constexpr std::string_view kNoChunk =
    "The input gave no audio: check that no other program holds it, and the name given to "
    "`--audio-mic`. On a Mac this is also what a refused microphone permission looks like "
    "(ffmpeg's message on standard error says \"Failed to create AV capture input device\"): "
    "see [The microphone](#the-microphone).";
constexpr std::string_view kFileMissing =
    "Check the path given to `--audio-file` (relative to the folder the bridge starts in).";
constexpr std::string_view kFileShort =
    "The file holds less than 100 ms of audio after `--start`: use a raw PCM file (s16le mono "
    "16 kHz) and check `--start`.";
constexpr std::string_view kStdinQuiet =
    "Pipe raw PCM (s16le mono 16 kHz) into the bridge's standard input, e.g. from "
    "`ffmpeg … -f s16le -ac 1 -ar 16000 pipe:1`.";

enum class Outcome { kPass, kFail, kSkip };

struct Line {
  Outcome outcome = Outcome::kPass;
  std::string text;
  std::string_view todo;  // for kFail
};

Line Pass(std::string text) {
  return Line{Outcome::kPass, std::move(text), {}};
}
Line Fail(std::string text, std::string_view todo) {
  return Line{Outcome::kFail, std::move(text), todo};
}
Line Skip(std::string text) {
  return Line{Outcome::kSkip, std::move(text), {}};
}

// The README's backticks and link syntax read badly on a terminal.
std::string Plain(std::string_view todo) {
  std::string out;
  for (std::size_t i = 0; i < todo.size(); ++i) {
    const char c = todo[i];
    if (c == '`') continue;
    if (c == '[') {
      const auto close = todo.find("](", i);
      const auto end = close == std::string_view::npos ? close : todo.find(')', close);
      if (end != std::string_view::npos) {
        out += '"';
        out += todo.substr(i + 1, close - i - 1);
        out += "\" in the README";
        i = end;
        continue;
      }
    }
    out += c;
  }
  return out;
}

void Print(const Line& l) {
  std::string out;
  switch (l.outcome) {
    case Outcome::kPass:
      out = "ok    " + l.text;
      break;
    case Outcome::kFail:
      out = "FAIL  " + l.text + " \u2014 " + Plain(l.todo);
      break;
    case Outcome::kSkip:
      out = "skip  " + l.text;
      break;
  }
  out += '\n';
  (void)base::WriteAll(1, out);
}

std::string Field(const boost::json::object& o, const char* key) {
  std::string v;
  base::JsonFields f;
  f.String(o, key, v, "version");
  return v;
}

asio::awaitable<Line> CheckPro(const base::Context& ctx, const std::string& pro) {
  if (pro.empty()) co_return Skip("ProPresenter: not checked (--pro is empty: no slides)");
  const std::string url = std::string(base::TrimTrailingSlashes(pro)) + "/version";
  const net::Headers none;
  net::GetResult r = co_await net::Get(ctx, kProLimit, url, none, kVersionMaxBody);
  if (!r.status) co_return Fail(fmt::format("ProPresenter at {}: {}", pro, r.err), kProDown);
  if (*r.status != 200) {
    co_return Fail(fmt::format("ProPresenter at {}: GET /version: HTTP {}", pro, *r.status),
                   kProNotPro);
  }
  auto v = base::ParseJSON(r.body);
  if (r.err || !v || !v->is_object()) {
    co_return Fail(fmt::format("ProPresenter at {}: GET /version: not ProPresenter's answer", pro),
                   kProNotPro);
  }
  const auto& o = v->as_object();
  std::string about = Field(o, "host_description");
  if (about.empty()) about = Field(o, "name");
  const std::string platform = Field(o, "platform");
  const std::string os = Field(o, "os_version");
  const std::string api = Field(o, "api_version");
  std::string detail;
  if (!platform.empty()) detail = platform + (os.empty() ? "" : " " + os);
  if (!api.empty()) detail += (detail.empty() ? "API " : ", API ") + api;
  if (!detail.empty()) about += " (" + detail + ")";
  co_return Pass(fmt::format("ProPresenter answers at {}: {}", pro,
                             about.empty() ? "version not given" : about));
}

asio::awaitable<Line> CheckHeartbeat(const base::Context& ctx, const std::string& pro,
                                     const Line& answered) {
  if (pro.empty()) co_return Skip("ProPresenter's heartbeat: not checked (--pro is empty)");
  if (answered.outcome != Outcome::kPass) {
    co_return Skip("ProPresenter's heartbeat: not checked (ProPresenter did not answer)");
  }
  const std::string base_url(base::TrimTrailingSlashes(pro));
  auto found = co_await propresenter::ProbeHeartbeat(ctx, base_url, kHeartbeatLimit);
  if (!found) {
    co_return Fail(fmt::format("ProPresenter's update stream at {}: {}", pro, found.error()),
                   kProNotPro);
  }
  switch (*found) {
    case propresenter::Heartbeat::kArrives:
      co_return Pass("ProPresenter's update stream carries its heartbeat (timer/system_time)");
    case propresenter::Heartbeat::kRefused:
      co_return Skip(
          "ProPresenter's heartbeat: this version does not know timer/system_time; while a slide "
          "stays up, the bridge asks for it every 2s instead");
    case propresenter::Heartbeat::kSilent:
      break;
  }
  co_return Fail(fmt::format("ProPresenter's update stream: no heartbeat (timer/system_time) "
                             "within {}",
                             base::FormatDuration(kHeartbeatLimit)),
                 kNoHeartbeat);
}

asio::awaitable<Line> CheckServer(const base::Context& ctx, const bridge::Config& cfg) {
  const std::string& token = cfg.token;
  auto endpoint = bridge::bridgeURL(cfg.server_url, cfg.church);
  if (!endpoint) {
    const std::string msg = endpoint.error().message();
    co_return Fail("notes server: " + msg,
                   endpoint.error() == bridge::ErrChurchRequired() ? kGiveChurch : kFixServer);
  }
  net::DialResult dial = co_await bridge::DialServer(ctx, *endpoint, token);
  if (!dial.conn) {
    if (dial.err == bridge::ErrTokenRefused()) {
      co_return Fail(fmt::format("notes server {}: {}", *endpoint, dial.err), kTokenRefused);
    }
    if (dial.err == bridge::ErrOtherBridge()) {
      co_return Fail(
          fmt::format("notes server {}: another bridge is already connected for this church",
                      *endpoint),
          kOtherBridge);
    }
    co_return Fail(fmt::format("notes server {}: {}", *endpoint, dial.err), kServerDown);
  }
  // A plain close: the check must not look like the end of a service.
  co_await dial.conn->Close(1000, "bridge check");
  co_return Pass(fmt::format("notes server {} accepts the {}", *endpoint,
                             token.empty() ? "bridge (no BRIDGE_TOKEN set)" : "token"));
}

bool Heard(const audio::Chunk& c) {
  for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(c[i]) |
                                             static_cast<std::uint16_t>(c[i + 1]) << 8);
    if (std::abs(static_cast<int>(s)) > kSilenceLevel) return true;
  }
  return false;
}

asio::awaitable<Line> CheckMic(const base::Context& ctx, const std::string& device) {
  const auto ex = co_await asio::this_coro::executor;
  const std::string name = base::Quote(device);
  auto mic = audio::OpenMic(ex, device);
  if (!mic) co_return Fail(fmt::format("microphone: {}", mic.error()), kNoFfmpeg);
  std::shared_ptr<audio::Source> src = std::move(*mic);
  const base::Context limited = ctx.WithTimeout(ex, kAudioLimit);
  Line line = Fail(fmt::format("microphone {}: only silence in the first second", name), kNoSound);
  for (int i = 0; i < kSoundChunks; ++i) {
    auto chunk = co_await src->Next(limited);
    if (!chunk) {
      if (chunk.error() == base::ErrEOF()) {
        line = Fail(fmt::format("microphone {}: ffmpeg could not open it", name), kNoDevice);
      } else if (i == 0) {
        line = Fail(fmt::format("microphone {}: no audio within {}", name,
                                base::FormatDuration(kAudioLimit)),
                    kNoChunk);
      }
      break;
    }
    if (Heard(*chunk)) {
      line = Pass(fmt::format("microphone {}: ffmpeg found, device opened, sound heard", name));
      break;
    }
  }
  limited.Cancel();
  (void)src->Close();
  co_return line;
}

asio::awaitable<Line> CheckFile(const base::Context& ctx, const Options& o) {
  const std::string name = base::Quote(o.audio_file);
  auto f = audio::OpenFile(o.audio_file,
                           audio::FileOptions{.speed = o.speed, .loop = o.loop, .start = o.start});
  if (!f) co_return Fail(fmt::format("audio file: {}", f.error()), kFileMissing);
  std::shared_ptr<audio::Source> src = std::move(*f);
  auto chunk = co_await src->Next(ctx);
  (void)src->Close();
  if (!chunk) {
    if (chunk.error() == base::ErrEOF()) {
      co_return Fail(fmt::format("audio file {}: shorter than one chunk (100 ms)", name),
                     kFileShort);
    }
    co_return Fail(fmt::format("audio file {}: {}", name, chunk.error()), kFileShort);
  }
  co_return Pass(fmt::format("audio file {}: first chunk read", name));
}

asio::awaitable<Line> CheckStdin(const base::Context& ctx) {
  const auto ex = co_await asio::this_coro::executor;
  audio::ReaderSource src(stream::NewStdinStream(ex));
  const base::Context limited = ctx.WithTimeout(ex, kAudioLimit);
  auto chunk = co_await src.Next(limited);
  limited.Cancel();
  if (chunk) co_return Pass("standard input: first chunk read");
  if (chunk.error() == base::ErrEOF()) {
    co_return Fail("standard input: ended before the first chunk", kStdinQuiet);
  }
  co_return Fail(
      fmt::format("standard input: no audio within {}", base::FormatDuration(kAudioLimit)),
      kStdinQuiet);
}

asio::awaitable<Line> CheckAudio(const base::Context& ctx, const Options& o, const RunSettings& s) {
  if (!o.control.empty()) co_return Skip("audio: not checked (under --control the app sends it)");
  if (s.audio_err) co_return Fail("audio: " + s.audio_err.message(), kOneSource);
  switch (s.audio) {
    case AudioInput::kMic:
      co_return co_await CheckMic(ctx, o.audio_mic);
    case AudioInput::kFile:
      co_return co_await CheckFile(ctx, o);
    case AudioInput::kStdin:
      co_return co_await CheckStdin(ctx);
    case AudioInput::kNone:
      break;
  }
  co_return Skip(
      "audio: no audio source (--audio-file, --audio-stdin or --audio-mic): slides only");
}

}  // namespace

int RunCheck(const Options& opts, const RunSettings& settings) {
  asio::io_context io(1);
  bool failed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const base::Context ctx;
        const std::string& pro_url = settings.config.pro_url;
        const Line pro = co_await CheckPro(ctx, pro_url);
        Print(pro);
        const Line heartbeat = co_await CheckHeartbeat(ctx, pro_url, pro);
        Print(heartbeat);
        const Line server = co_await CheckServer(ctx, settings.config);
        Print(server);
        const Line audio = co_await CheckAudio(ctx, opts, settings);
        Print(audio);
        failed = pro.outcome == Outcome::kFail || heartbeat.outcome == Outcome::kFail ||
                 server.outcome == Outcome::kFail || audio.outcome == Outcome::kFail;
      },
      asio::detached);
  io.run();
  return failed ? 1 : 0;
}

}  // namespace cmd
