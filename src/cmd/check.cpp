/*
 * Tries what a real run depends on once each and prints a checklist, and separately lists the
 * microphones that can be captured. Each check is a coroutine that boils its result down to one
 * Line, with expected failures carried as values, and Print turns that Line into text on standard
 * output. RunCheck awaits the checks in turn on a single-threaded io_context; the heartbeat check
 * takes the ProPresenter line as input, so it must come after it. The microphone, file and
 * standard input checks open different sources but share Listen, which gathers measurements into a
 * Heard, and Judge, which turns them into a verdict.
 */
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
#include "audio/health.hpp"
#include "audio/level.hpp"
#include "audio/mic_source.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/json_fields.hpp"
#include "base/log.hpp"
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

// Bounds the one GET of /version, separately from the heartbeat's own limit.
constexpr base::Duration kProLimit = 5s;
// ProPresenter's heartbeat ticks every second.
constexpr base::Duration kHeartbeatLimit = 3s;
// For the first chunk, and for the first second of sound from a microphone.
constexpr base::Duration kAudioLimit = 5s;
constexpr std::size_t kVersionMaxBody = 64 * 1024;
// 2 s of audio are listened to, judged as a run judges its audio.
constexpr int kListenChunks = 20;
// Compared with the loudest peak heard. One step of a 16-bit sample is 20*log10(1/32768), about
// -90.3 dBFS, and falls under this limit; two steps, about -84.3 dBFS, do not.
constexpr double kDeadPeakDbfs = -90;
// Compared with the RMS level over all chunks heard, not with the peak, so a brief tap does not by
// itself make a quiet input pass.
constexpr double kSilentDbfs = -50;
// Out of at most kListenChunks: one or two clipped chunks in 20 bring no warning, three do.
constexpr int kClippedChunks = 3;
// A file is read as fast as it goes: its pace says nothing about its sound.
constexpr double kFileSpeed = 1000;
// For listing the microphones.
constexpr base::Duration kListLimit = 10s;

// What to do, in the words of the README's troubleshooting table.
constexpr std::string_view kProDown =
    "ProPresenter is closed, its network API is off, or the port is not the one in `--pro`. See "
    "[Turn on ProPresenter's network API](#turn-on-propresenters-network-api).";
// Shared by two checks: a /version answer with the wrong status or body, and an error from the
// heartbeat probe.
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
constexpr std::string_view kNoSignal =
    "Every sample is zero (or only the lowest bit moves): on a Mac a refused microphone "
    "permission does this (see [The microphone](#the-microphone)); otherwise the input is muted, "
    "its mute switch is on, or it is the wrong device.";
constexpr std::string_view kSilent =
    "The input is under -50 dBFS, quieter than speech into a microphone: check that the right "
    "input is chosen, the microphone is on and its channel (or gain) is up.";
constexpr std::string_view kClipping =
    "The input reaches full scale, and the speech is distorted: turn its gain down until the "
    "loudest speech peaks below -6 dBFS.";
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

// Only kFail turns the exit status of RunCheck to 1; a warning or a skipped part leaves it at 0.
enum class Outcome { kPass, kWarn, kFail, kSkip };

struct Line {
  Outcome outcome = Outcome::kPass;
  std::string text;
  // Warn fills this too, and Print appends it for both outcomes.
  std::string_view todo;  // for kFail
};

Line Pass(std::string text) {
  return Line{Outcome::kPass, std::move(text), {}};
}
Line Fail(std::string text, std::string_view todo) {
  return Line{Outcome::kFail, std::move(text), todo};
}
Line Warn(std::string text, std::string_view todo) {
  return Line{Outcome::kWarn, std::move(text), todo};
}
Line Skip(std::string text) {
  return Line{Outcome::kSkip, std::move(text), {}};
}

// The README's backticks and link syntax read badly on a terminal.
std::string Plain(std::string_view todo) {
  std::string out;
  // Example: "see [The microphone](#the-microphone)." comes out as: see "The microphone" in the
  // README. The target in parentheses is dropped, since a terminal cannot follow it.
  for (std::size_t i = 0; i < todo.size(); ++i) {
    const char c = todo[i];
    if (c == '`') continue;
    if (c == '[') {
      // A bracket counts as a link only when "](" and then a closing parenthesis follow; otherwise
      // it falls through and is copied like any other character.
      const auto close = todo.find("](", i);
      const auto end = close == std::string_view::npos ? close : todo.find(')', close);
      if (end != std::string_view::npos) {
        out += '"';
        out += todo.substr(i + 1, close - i - 1);
        out += "\" in the README";
        // Stops on the closing parenthesis, and the loop's own ++i steps past it.
        i = end;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// The four labels are padded to six characters so that the texts start in the same column. The
// result of the write is dropped: a failed write does not change the exit status.
void Print(const Line& l) {
  std::string out;
  switch (l.outcome) {
    case Outcome::kPass:
      out = "ok    " + l.text;
      break;
    case Outcome::kWarn:
      out = "warn  " + l.text + " \u2014 " + Plain(l.todo);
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

// Nothing asks `f` afterwards whether the read went well, so an unusable member costs a detail in
// the printed line but does not fail the check.
std::string VersionField(const boost::json::object& o, const char* key) {
  std::string v;
  base::JsonFields f;
  f.String(o, key, v, "version");
  return v;
}

// Tells apart no HTTP answer at all (kProDown) from an answer of the wrong kind (kProNotPro). The
// Line returned here also decides whether CheckHeartbeat runs its probe.
asio::awaitable<Line> CheckPro(const base::Context& ctx, const std::string& pro) {
  if (pro.empty()) co_return Skip("ProPresenter: not checked (--pro is empty: no slides)");
  // Without the trim, an address typed with a slash at its end would ask for "//version".
  const std::string url = std::string(base::TrimTrailingSlashes(pro)) + "/version";
  const net::Headers none;
  net::GetResult r = co_await net::Get(ctx, kProLimit, url, none, kVersionMaxBody);
  // The status must be tested before it is dereferenced below; when it is absent, r.err is what
  // explains the failure.
  if (!r.status) co_return Fail(fmt::format("ProPresenter at {}: {}", pro, r.err), kProDown);
  if (*r.status != 200) {
    co_return Fail(fmt::format("ProPresenter at {}: GET /version: HTTP {}", pro, *r.status),
                   kProNotPro);
  }
  auto v = base::ParseJSON(r.body);
  // A 200 status does not settle it: r.err is looked at again, so a body that came with an error
  // is refused. The is_object test has to precede as_object below.
  if (r.err || !v || !v->is_object()) {
    co_return Fail(fmt::format("ProPresenter at {}: GET /version: not ProPresenter's answer", pro),
                   kProNotPro);
  }
  const auto& o = v->as_object();
  std::string about = VersionField(o, "host_description");
  if (about.empty()) about = VersionField(o, "name");
  const std::string platform = VersionField(o, "platform");
  const std::string os = VersionField(o, "os_version");
  const std::string api = VersionField(o, "api_version");
  // Platform "mac", OS "14" and API "v1" give "mac 14, API v1". Without a platform the OS version
  // is left out as well, and "API v1" stands alone.
  std::string detail;
  if (!platform.empty()) detail = platform + (os.empty() ? "" : " " + os);
  if (!api.empty()) detail += (detail.empty() ? "API " : ", API ") + api;
  if (!detail.empty()) about += " (" + detail + ")";
  co_return Pass(fmt::format("ProPresenter answers at {}: {}", pro,
                             about.empty() ? "version not given" : about));
}

// `answered` is the Line from CheckPro. Skipping unless it passed keeps one unreachable
// ProPresenter from being reported as two failures.
asio::awaitable<Line> CheckHeartbeat(const base::Context& ctx, const std::string& pro,
                                     const Line& answered) {
  if (pro.empty()) co_return Skip("ProPresenter's heartbeat: not checked (--pro is empty)");
  if (answered.outcome != Outcome::kPass) {
    co_return Skip("ProPresenter's heartbeat: not checked (ProPresenter did not answer)");
  }
  const std::string base_url(base::TrimTrailingSlashes(pro));
  // The result has two layers: an error means the probe itself failed, while a value tells what
  // became of the heartbeat.
  auto found = co_await propresenter::ProbeHeartbeat(ctx, base_url, kHeartbeatLimit);
  if (!found) {
    co_return Fail(fmt::format("ProPresenter's update stream at {}: {}", pro, found.error()),
                   kProNotPro);
  }
  // Only kSilent leaves the switch for the failure below. A refusal counts as skipped, so a
  // ProPresenter version without this heartbeat does not make the whole check fail.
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

// Makes a real connection with the configured church and token, so the server's own refusals can
// be told apart. The two recognised refusals get their own advice; any other dial error is put
// down to the server being out of reach.
asio::awaitable<Line> CheckServer(const base::Context& ctx, const bridge::Config& cfg) {
  const std::string& token = cfg.token;
  auto endpoint = bridge::bridgeURL(cfg.server_url, cfg.church);
  // An endpoint that cannot be built ends the check before anything is dialled. A missing church
  // has its own advice, and other errors point at `--server`.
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
  // With no token set the line says so, since a pass then shows only that the server let the
  // bridge in without one.
  co_return Pass(fmt::format("notes server {} accepts the {}", *endpoint,
                             token.empty() ? "bridge (no BRIDGE_TOKEN set)" : "token"));
}

// What 2 s of a source sounded like.
struct Heard {
  int chunks = 0;
  // Starts at the floor so that std::max in Listen can only raise it.
  double peak_dbfs = audio::kFloorDbfs;
  // The sum of the chunks' mean squares, divided only in rms_dbfs. Power is averaged rather than
  // decibels: with full scale as 1, chunks of 0.01 and 0.0001 average 0.00505, about -23 dBFS,
  // while averaging their -20 and -40 dBFS would give -30.
  double mean_squares = 0;
  int clipped = 0;
  // Listen ands this with each chunk's flag, so one chunk with sound clears it for good. It stays
  // true when no chunk came, which is why the callers deal with zero chunks before they call
  // Judge.
  bool all_zero = true;
  base::Error err;  // what ended the listening early, if anything

  // With no chunks there is no mean to take, so the floor is returned instead of dividing by zero.
  double rms_dbfs() const {
    return chunks == 0 ? audio::kFloorDbfs : audio::MeanSquareDbfs(mean_squares / chunks);
  }
};

// Reads up to 2 s of `src`: the first chunk within `first`, the rest within another 5 s.
asio::awaitable<Heard> Listen(const base::Context& ctx, audio::Source& src, base::Duration first) {
  const auto ex = co_await asio::this_coro::executor;
  audio::Meter meter;
  Heard h;
  base::Context limited = ctx.WithTimeout(ex, first);
  for (int i = 0; i < kListenChunks; ++i) {
    // The first chunk is in, so the clock starts afresh: time lost while a source opens does not
    // eat into the time for the other 19 chunks. Each limit is cancelled once it has served, here
    // or after the loop, so none outlives the listening.
    if (i == 1) {
      limited.Cancel();
      limited = ctx.WithTimeout(ex, kAudioLimit);
    }
    auto chunk = co_await src.Next(limited);
    // The end of the input and a timeout both land here. What was measured before stays in `h`,
    // and the callers look at `err` only when there are no chunks, so a file that ends after 7
    // chunks is still judged on those 7.
    if (!chunk) {
      h.err = chunk.error();
      break;
    }
    const audio::Level l = meter.Measure(*chunk);
    ++h.chunks;
    h.peak_dbfs = std::max(h.peak_dbfs, l.peak_dbfs);
    h.mean_squares += l.mean_square;
    h.all_zero = h.all_zero && l.all_zero;
    if (l.clipped()) ++h.clipped;
  }
  limited.Cancel();
  co_return h;
}

// The level line of what `name` gave, by the rules a run judges its audio by.
Line Judge(const std::string& name, const Heard& h, std::string_view about = "") {
  // Every chunk stands for 100 ms, so 20 chunks are shown as 2 s and 7 as 700 ms.
  const std::string over = base::FormatDuration(h.chunks * base::Duration(100ms));
  const std::string level =
      fmt::format("level {} dBFS (peak {}) over {}", audio::FormatDbfs(h.rms_dbfs()),
                  audio::FormatDbfs(h.peak_dbfs), over);
  // The first match wins, from the gravest to the mildest: no signal, clipping, too quiet. An
  // input that clips in three chunks and still averages under -50 dBFS is therefore reported as
  // clipping. Needs at least one chunk; an empty Heard would read as no signal.
  if (h.all_zero || h.peak_dbfs < kDeadPeakDbfs) {
    return Fail(fmt::format("{}: no signal over {} ({})", name, over,
                            h.all_zero ? "every sample is zero" : "the peak stays under -90 dBFS"),
                kNoSignal);
  }
  if (h.clipped >= kClippedChunks) {
    return Warn(
        fmt::format("{}: clipping in {} of {} chunks, {}", name, h.clipped, h.chunks, level),
        kClipping);
  }
  if (h.rms_dbfs() < kSilentDbfs) return Warn(fmt::format("{}: silent, {}", name, level), kSilent);
  // `about` appears only on a pass, where it tells which earlier steps worked.
  return Pass(fmt::format("{}: {}{}", name, about, level));
}

// Tells three failures apart by when they show: OpenMic fails, the stream ends before the first
// chunk, or listening stops without a chunk for another reason, which is reported as no audio in
// time.
asio::awaitable<Line> CheckMic(const base::Context& ctx, const std::string& device) {
  const auto ex = co_await asio::this_coro::executor;
  const std::string name = "microphone " + base::Quote(device);
  auto mic = audio::OpenMic(ex, device);
  if (!mic) co_return Fail(fmt::format("microphone: {}", mic.error()), kNoFfmpeg);
  // Listen holds the source by reference across its waits, so this owner has to live until it
  // returns. The source is closed straight after, ahead of every return that follows.
  std::shared_ptr<audio::Source> src = std::move(*mic);
  const Heard h = co_await Listen(ctx, *src, kAudioLimit);
  (void)src->Close();
  if (h.chunks == 0) {
    if (h.err == base::ErrEOF()) co_return Fail(name + ": ffmpeg could not open it", kNoDevice);
    co_return Fail(fmt::format("{}: no audio within {}", name, base::FormatDuration(kAudioLimit)),
                   kNoChunk);
  }
  co_return Judge(name, h, "ffmpeg found, device opened, ");
}

asio::awaitable<Line> CheckFile(const base::Context& ctx, const Options& o) {
  const std::string name = "audio file " + base::Quote(o.audio_file);
  // Loop and start come from the options, so the check hears the place where the run would begin.
  // The `--speed` option is not used here: at kFileSpeed, 2 s of audio pass in about 2 ms.
  auto f = audio::OpenFile(
      o.audio_file, audio::FileOptions{.speed = kFileSpeed, .loop = o.loop, .start = o.start});
  if (!f) co_return Fail(fmt::format("audio file: {}", f.error()), kFileMissing);
  std::shared_ptr<audio::Source> src = std::move(*f);
  const Heard h = co_await Listen(ctx, *src, kAudioLimit);
  (void)src->Close();
  if (h.chunks == 0) {
    if (h.err == base::ErrEOF()) {
      co_return Fail(name + ": shorter than one chunk (100 ms)", kFileShort);
    }
    co_return Fail(fmt::format("{}: {}", name, h.err), kFileShort);
  }
  co_return Judge(name, h);
}

// The chunks heard here are taken out of the pipe and cannot be read again. Input that ends after
// at least one chunk is still judged; the end of the input matters only when nothing came before
// it.
asio::awaitable<Line> CheckStdin(const base::Context& ctx) {
  const auto ex = co_await asio::this_coro::executor;
  audio::ReaderSource src(stream::NewStdinStream(ex));
  const Heard h = co_await Listen(ctx, src, kAudioLimit);
  if (h.chunks > 0) co_return Judge("standard input", h);
  if (h.err == base::ErrEOF()) {
    co_return Fail("standard input: ended before the first chunk", kStdinQuiet);
  }
  co_return Fail(
      fmt::format("standard input: no audio within {}", base::FormatDuration(kAudioLimit)),
      kStdinQuiet);
}

// The order of the tests matters: under `--control` the source options are not looked at, and a
// conflict between them is reported before any source is opened.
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

// `name` as it is typed after --audio-mic in a shell: in double quotes unless it is made of
// letters, digits and . _ - : , = @ + alone. Windows' command line takes a backslash as it is.
std::string Typed(std::string_view name) {
  // An empty name does not count as plain, so it is typed as a pair of quotes instead of vanishing
  // from the command.
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._-:,=@+").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
#if defined(_WIN32)
    if (c == '"') out += '\\';
#else
    // A POSIX shell still acts on these four characters inside double quotes, so each gets a
    // backslash: Mic $1 becomes "Mic \$1".
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
#endif
    out += c;
  }
  return out + '"';
}

}  // namespace

int ListMicrophones() {
  asio::io_context io(1);
  // Starts as a failure and turns to 0 only after the list is written, so the early return below
  // yields 1.
  int status = 1;
  // The lambda captures locals by reference. That holds because io.run() below returns only when
  // the coroutine has ended.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        const base::Context ctx = base::Context().WithTimeout(ex, kListLimit);
        const audio::MicInput input = audio::DefaultMicInput();
        auto found = co_await audio::ListMics(ctx, input);
        ctx.Cancel();
        if (!found) {
          base::Log(fmt::format("microphone: {}", found.error()));
          co_return;
        }
        // The first pass builds the option texts and finds the longest; the second can then set
        // the descriptions in one column.
        std::vector<std::string> typed;
        std::size_t width = 0;
        for (const auto& d : *found) {
          typed.push_back("--audio-mic " + Typed(d.name));
          width = std::max(width, typed.back().size());
        }
        std::string out =
            fmt::format("Inputs that ffmpeg can capture through {} (give one to --audio-mic):\n",
                        audio::MicInputName(input));
        for (std::size_t i = 0; i < found->size(); ++i) {
          const audio::MicDevice& d = (*found)[i];
          std::string about = d.description;
          if (d.is_default) about += about.empty() ? "the default" : " (the default)";
          std::string line = "  " + typed[i];
          // With option texts of 18 and 25 characters, the shorter gets 25 - 18 + 3 = 10 spaces
          // and the longer gets 3.
          if (!about.empty()) line += std::string(width - typed[i].size() + 3, ' ') + about;
          out += line + "\n";
          if (!d.alternative.empty()) {
            out += "  --audio-mic " + Typed(d.alternative) +
                   "   (the same input; this name stays when Windows renames it)\n";
          }
        }
        (void)base::WriteAll(1, out);
        status = 0;
      },
      asio::detached);
  io.run();
  return status;
}

int RunCheck(const Options& opts, const RunSettings& settings) {
  asio::io_context io(1);
  // Written inside the coroutine and read after io.run() has returned on the same thread, so it
  // needs no lock.
  bool failed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const base::Context ctx;
        const std::string& pro_url = settings.config.pro_url;
        // Each line is printed as soon as its check ends, so a slow one does not hold back earlier
        // results, and a failure does not keep the later checks from running.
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
