#include "audio/mic_source.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/posix.hpp"
#include "base/text.hpp"
#include "stream/descriptor_read.hpp"
#include "stream/fd_stream.hpp"

namespace audio {

namespace asio = boost::asio;

namespace {

#if defined(_WIN32)
using Child = HANDLE;  // the process
#else
using Child = pid_t;
#endif

// Ends ffmpeg at once and waits for it; killing cannot be refused, so the wait is short.
void killChild(Child child) {
#if defined(_WIN32)
  ::TerminateProcess(child, 1);
  ::WaitForSingleObject(child, 5000);
  ::CloseHandle(child);
#else
  ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
#endif
}

// ffmpeg's standard output; closing it also kills and reaps ffmpeg.
class MicPipe final : public stream::ByteStream {
 public:
  MicPipe(asio::readable_pipe pipe, Child child) : pipe_(std::move(pipe)), child_(child) {}
  ~MicPipe() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(const base::Context& ctx,
                                                      std::span<std::uint8_t> buf) override {
    co_return co_await stream::ReadDescriptor(pipe_, ctx, buf);
  }

  // Always succeeds: whatever ffmpeg did, it is gone afterwards.
  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    boost::system::error_code ignored;
    pipe_.close(ignored);
    killChild(child_);
    return {};
  }

 private:
  asio::readable_pipe pipe_;
  Child child_;
  bool closed_ = false;
};

#if defined(_WIN32)
// CreateProcess takes the child's handles directly (base::StartChild).
#else
// Owns a posix_spawn_file_actions_t for the length of a scope.
struct FileActions {
  FileActions() {
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawnattr_init(&attr);
  }
  ~FileActions() {
    ::posix_spawn_file_actions_destroy(&fa);
    ::posix_spawnattr_destroy(&attr);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
};
#endif

}  // namespace

MicInput DefaultMicInput() {
#if defined(_WIN32)
  return MicInput::kDirectShow;
#elif defined(__APPLE__)
  return MicInput::kAVFoundation;
#else
  // What libpulse itself tries. Whether pactl is installed says nothing about a running server.
  const char* server = std::getenv("PULSE_SERVER");
  if (server != nullptr && *server != '\0') return MicInput::kPulse;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (runtime != nullptr && *runtime != '\0' &&
      ::stat((std::string(runtime) + "/pulse/native").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    return MicInput::kPulse;
  }
  return MicInput::kAlsa;
#endif
}

std::vector<std::string> MicArgs(const std::string& device, MicInput input) {
  const std::string name = device.empty() ? std::string("default") : device;
  // The colon form names an audio device with no video; PulseAudio and ALSA take the name alone,
  // DirectShow its kind and name.
  std::string format = "avfoundation";
  std::string source = ":" + name;
  if (input == MicInput::kPulse) {
    format = "pulse";
    source = name;
  } else if (input == MicInput::kAlsa) {
    format = "alsa";
    source = name;
  } else if (input == MicInput::kDirectShow) {
    format = "dshow";
    source = "audio=" + name;
  }
  // clang-format off
  std::vector<std::string> args = {"-hide_banner",
                                   "-loglevel", "error",
                                   "-fflags", "nobuffer",
                                   "-f", format};
  // DirectShow buffers about half a second unless asked for less (in milliseconds).
  if (input == MicInput::kDirectShow) args.insert(args.end(), {"-audio_buffer_size", "50"});
  args.insert(args.end(), {"-i", source,
                           "-ac", "1",
                           "-ar", "16000",
                           "-f", "s16le",
                           "-flush_packets", "1",
                           "pipe:1"});
  // clang-format on
  return args;
}

namespace {

#if defined(_WIN32)
base::Error noFfmpeg() {
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  return base::Error::Wrap("start ffmpeg (is it installed?): ", base::LastError());
}
#endif

// Starts ffmpeg with `args`, its standard output (and, with `with_stderr`, its standard error) into
// a pipe whose read end is returned inside a MicPipe; its standard input reads nothing.
base::Result<std::unique_ptr<MicPipe>> spawnFfmpeg(const asio::any_io_executor& ex,
                                                   std::vector<std::string> args,
                                                   bool with_stderr) {
#if defined(_WIN32)
  const std::string ffmpeg = base::FindProgram("ffmpeg");
  if (ffmpeg.empty()) return noFfmpeg();
  args.insert(args.begin(), ffmpeg);
  auto pipe = stream::OpenPipe();
  if (!pipe) return pipe.error();
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  // A console of ours is ffmpeg's too; without one it gets none, rather than a window of its own.
  DWORD console_process;
  const bool has_console = ::GetConsoleProcessList(&console_process, 1) > 0;
  auto started = base::StartChild(
      args, base::SpawnOptions{.in = null,
                               .out = pipe->write,
                               .err = with_stderr ? pipe->write : ::GetStdHandle(STD_ERROR_HANDLE),
                               .flags = has_console ? 0UL : CREATE_NO_WINDOW});
  if (null != INVALID_HANDLE_VALUE) ::CloseHandle(null);
  stream::ClosePipe(pipe->write);
  if (!started) {
    stream::ClosePipe(pipe->read);
    return base::Error::Wrap("start ffmpeg (is it installed?): ", started.error());
  }
  const Child child = started->process;
  const stream::NativePipe read_end = pipe->read;
#else
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("ffmpeg"));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int p[2];
  if (base::OpenPipe(p) != 0) return base::FromErrno(errno);

  int rc;
  pid_t pid = -1;
  {
    FileActions actions;
    // dup2 clears close-on-exec on the child's copy; every other descriptor of ours is shut.
    rc = ::posix_spawn_file_actions_adddup2(&actions.fa, p[1], 1);
    if (rc == 0 && with_stderr) rc = ::posix_spawn_file_actions_adddup2(&actions.fa, p[1], 2);
    if (rc == 0) {
      rc = ::posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) rc = base::InheritOnlyStandardStreams(&actions.fa, &actions.attr);
    if (rc == 0) {
      rc = ::posix_spawnp(&pid, "ffmpeg", &actions.fa, &actions.attr, argv.data(),
                          base::Environment());
    }
  }
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return base::Error::Wrap("start ffmpeg (is it installed?): ", base::FromErrno(rc));
  }
  const Child child = pid;
  const stream::NativePipe read_end = p[0];
#endif

  asio::readable_pipe pipe_end(ex);
  boost::system::error_code ec;
  pipe_end.assign(read_end, ec);
  if (ec) {
    stream::ClosePipe(read_end);
    killChild(child);
    return base::FromCode(ec);
  }
  return std::make_unique<MicPipe>(std::move(pipe_end), child);
}

// What ffmpeg says in a listing is short; anything longer is not a listing.
constexpr std::size_t kListLimit = 1 << 20;

std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

template <class Fn>
void eachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    fn(trimEnd(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// AVFoundation logs its devices, each line behind the logger's "[AVFoundation indev @ 0x...] ":
// a heading for the video devices, then one for the audio devices, then "[index] name" lines.
base::Result<std::vector<MicDevice>> parseAVFoundation(std::string_view text) {
  std::vector<MicDevice> out;
  bool audio = false, heading = false;
  eachLine(text, [&](std::string_view line) {
    if (line.starts_with("[")) {
      const auto close = line.find("] ");
      line = close == std::string_view::npos ? std::string_view() : line.substr(close + 2);
    }
    if (line.ends_with("audio devices:")) {
      audio = heading = true;
      return;
    }
    if (line.ends_with("video devices:")) {
      audio = false;
      return;
    }
    if (!audio || !line.starts_with("[")) {
      audio = false;
      return;
    }
    const auto close = line.find("] ");
    if (close == std::string_view::npos) return;
    out.push_back(MicDevice{.name = std::string(line.substr(close + 2))});
  });
  if (!heading) return base::Error::New("ffmpeg listed no AVFoundation audio devices");
  return out;
}

// ffmpeg -sources: a heading, then "* name [description] (media types)" with a star on the
// default; older versions leave the media types out.
base::Result<std::vector<MicDevice>> parseSources(std::string_view text) {
  std::vector<MicDevice> out;
  bool heading = false;
  std::string refusal;
  eachLine(text, [&](std::string_view line) {
    if (line.starts_with("Auto-detected sources for ")) {
      heading = true;
      return;
    }
    if (line.starts_with("Cannot list sources")) {
      refusal = std::string(line);
      return;
    }
    if (!heading || line.size() < 3 || (line[0] != '*' && line[0] != ' ') || line[1] != ' ') {
      return;
    }
    std::string_view rest = line.substr(2);
    MicDevice d{.is_default = line[0] == '*'};
    const auto open = rest.find(" [");
    d.name = std::string(rest.substr(0, open));
    if (open != std::string_view::npos) {
      std::string_view desc = rest.substr(open + 2);
      if (desc.ends_with(")")) {
        const auto types = desc.rfind("] (");
        if (types != std::string_view::npos) desc = desc.substr(0, types + 1);
      }
      if (desc.ends_with("]")) desc.remove_suffix(1);
      d.description = std::string(desc);
    }
    if (!d.name.empty()) out.push_back(std::move(d));
  });
  if (!refusal.empty()) return base::Errorf("ffmpeg: {}", refusal);
  if (!heading) return base::Error::New("ffmpeg listed no sources");
  return out;
}

// ffmpeg's DirectShow listing: each line behind "[dshow @ 000001d2c3a4b5c0] ". ffmpeg 5 and later
// put the kinds after each name, older ones a heading before each kind; an "Alternative name"
// line follows each device.
base::Result<std::vector<MicDevice>> parseDirectShow(std::string_view text) {
  std::vector<MicDevice> devices;
  bool audio_heading = false;  // older listings: under "DirectShow audio devices"
  bool after_audio = false;    // the device just listed is an audio input
  eachLine(text, [&](std::string_view line) {
    if (const auto tag = line.find("] "); line.starts_with('[') && tag != std::string_view::npos) {
      line.remove_prefix(tag + 2);
    }
    line = base::TrimSpace(line);
    const auto open = line.find('"');
    const auto close = line.rfind('"');
    if (line.starts_with("DirectShow ")) {
      // "DirectShow video devices (some may be both video and audio devices)" is not one.
      audio_heading = line.starts_with("DirectShow audio");
      after_audio = false;
    } else if (line.starts_with("Alternative name \"") && close > open) {
      if (after_audio) devices.back().alternative = line.substr(open + 1, close - open - 1);
    } else if (open == 0 && close > open) {
      const std::string_view kind = line.substr(close + 1);
      after_audio = kind.empty() ? audio_heading : kind.find("audio") != std::string_view::npos;
      if (after_audio) devices.push_back(MicDevice{.name = std::string(line.substr(1, close - 1))});
    }
  });
  if (devices.empty()) {
    return base::Error::New("ffmpeg lists no audio input: is a microphone connected and enabled?");
  }
  return devices;
}

// What ffmpeg writes when asked to list the inputs of `input`, on both its streams.
asio::awaitable<base::Result<std::string>> listing(const base::Context& ctx, MicInput input) {
  const auto ex = co_await asio::this_coro::executor;
  auto pipe = spawnFfmpeg(ex, MicListArgs(input), true);
  if (!pipe) co_return pipe.error();
  std::string text;
  std::vector<std::uint8_t> buf(4096);
  base::Error err;
  while (text.size() < kListLimit) {
    auto n = co_await (*pipe)->ReadSome(ctx, buf);
    if (!n) {
      if (n.error() != base::ErrEOF()) err = n.error();
      break;
    }
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*pipe)->Close();
  if (err) co_return base::Error::Wrap("ffmpeg: ", err);
  co_return text;
}

#if defined(_WIN32)
constexpr auto kDirectShowListTime = std::chrono::seconds(10);

// DirectShow has no default input: the first one ffmpeg lists, by the name that stays. Asked
// before the bridge's loop runs, on a loop of its own; ffmpeg ends by itself at once.
base::Result<std::string> firstDirectShowInput() {
  asio::io_context io(1);
  base::Result<std::string> text = base::Error::New("ffmpeg did not list the inputs");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const base::Context ctx =
            base::Context().WithTimeout(co_await asio::this_coro::executor, kDirectShowListTime);
        text = co_await listing(ctx, MicInput::kDirectShow);
        ctx.Cancel();
      },
      asio::detached);
  io.run();
  if (!text) return text.error();
  const auto devices = parseDirectShow(*text);
  if (!devices) return devices.error();
  const MicDevice& first = devices->front();
  return first.alternative.empty() ? first.name : first.alternative;
}
#endif

}  // namespace

base::Result<std::unique_ptr<ReaderSource>> OpenMic(const asio::any_io_executor& ex,
                                                    const std::string& device) {
  std::string name = device;
#if defined(_WIN32)
  if (name.empty() || name == "default") {
    auto first = firstDirectShowInput();
    if (!first) return first.error();
    name = *first;
  }
#endif
  auto pipe = spawnFfmpeg(ex, MicArgs(name), false);
  if (!pipe) return pipe.error();
  return std::make_unique<ReaderSource>(std::move(*pipe));
}

std::string_view MicInputName(MicInput input) {
  switch (input) {
    case MicInput::kAVFoundation:
      return "AVFoundation";
    case MicInput::kPulse:
      return "PulseAudio";
    case MicInput::kAlsa:
      return "ALSA";
    case MicInput::kDirectShow:
      return "DirectShow";
  }
  return "";
}

std::vector<std::string> MicListArgs(MicInput input) {
  switch (input) {
    case MicInput::kAVFoundation:
      return {"-hide_banner", "-f", "avfoundation", "-list_devices", "true", "-i", ""};
    case MicInput::kPulse:
      return {"-hide_banner", "-sources", "pulse"};
    case MicInput::kDirectShow:
      return {"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"};
    case MicInput::kAlsa:
      break;
  }
  return {"-hide_banner", "-sources", "alsa"};
}

base::Result<std::vector<MicDevice>> ParseMicList(MicInput input, std::string_view text) {
  auto found = input == MicInput::kAVFoundation ? parseAVFoundation(text)
               : input == MicInput::kDirectShow ? parseDirectShow(text)
                                                : parseSources(text);
  if (!found) return found;
  // "default" names the system's default input, for ALSA as one of its own devices.
  const bool listed = std::any_of(found->begin(), found->end(),
                                  [](const MicDevice& d) { return d.name == "default"; });
  if (!listed) {
    found->insert(found->begin(),
                  MicDevice{.name = "default",
                            .description = input == MicInput::kDirectShow ? "the first input listed"
                                                                          : "the default input"});
  }
  return found;
}

asio::awaitable<base::Result<std::vector<MicDevice>>> ListMics(const base::Context& ctx,
                                                               MicInput input) {
  auto text = co_await listing(ctx, input);
  if (!text) co_return text.error();
  co_return ParseMicList(input, *text);
}

}  // namespace audio
