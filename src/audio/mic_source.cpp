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

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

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

std::vector<MicDevice> DirectShowDevices(std::string_view listing) {
  std::vector<MicDevice> devices;
  bool audio_heading = false;  // older listings: under "DirectShow audio devices"
  bool after_audio = false;    // the device just listed is an audio input
  while (!listing.empty()) {
    const auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    // "[dshow @ 000001d2c3a4b5c0] " before each line.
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
      if (after_audio) devices.push_back({std::string(line.substr(1, close - 1)), ""});
    }
  }
  return devices;
}

#if defined(_WIN32)

namespace {

base::Error noFfmpeg() {
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  return base::Error::Wrap("start ffmpeg (is it installed?): ", base::LastError());
}

// What ffmpeg's DirectShow device list says, on its standard error. It ends by itself at once;
// it is given 10 s.
base::Result<std::string> directShowListing() {
  const std::string ffmpeg = base::FindProgram("ffmpeg");
  if (ffmpeg.empty()) return noFfmpeg();
  auto pipe = stream::OpenPipe();
  if (!pipe) return pipe.error();
  HANDLE null =
      ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  auto started = base::StartChild(
      {ffmpeg, "-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"},
      base::SpawnOptions{.in = null, .out = null, .err = pipe->write, .flags = CREATE_NO_WINDOW});
  if (null != INVALID_HANDLE_VALUE) ::CloseHandle(null);
  stream::ClosePipe(pipe->write);
  if (!started) {
    stream::ClosePipe(pipe->read);
    return base::Error::Wrap("start ffmpeg (is it installed?): ", started.error());
  }
  asio::io_context io;
  asio::readable_pipe from(io, pipe->read);
  std::string listing;
  asio::async_read(from, asio::dynamic_buffer(listing),
                   [](const boost::system::error_code&, std::size_t) {});
  io.run_for(std::chrono::seconds(10));
  killChild(started->process);
  return listing;
}

}  // namespace

base::Result<std::string> ListMics() {
  auto listing = directShowListing();
  if (!listing) return listing.error();
  const std::vector<MicDevice> devices = DirectShowDevices(*listing);
  if (devices.empty()) {
    return base::Error::New("ffmpeg lists no audio input: is a microphone connected and enabled?");
  }
  std::string out;
  for (const MicDevice& d : devices) {
    out += "\"" + d.name + "\"\n    --audio-mic \"" + d.name + "\"\n";
    if (!d.alternative.empty()) {
      out += "    --audio-mic \"" + d.alternative +
             "\"   (the same input; this name stays when Windows renames it)\n";
    }
  }
  return out;
}

#else

base::Result<std::string> ListMics() {
#if defined(__APPLE__)
  return std::string(
      "This Mac's inputs are listed by: ffmpeg -f avfoundation -list_devices true -i \"\"\n");
#else
  return std::string(
      "This computer's inputs are listed by: pactl list short sources (PulseAudio or PipeWire), or "
      "arecord -L (ALSA)\n");
#endif
}

#endif

base::Result<std::unique_ptr<ReaderSource>> OpenMic(const asio::any_io_executor& ex,
                                                    const std::string& device) {
#if defined(_WIN32)
  std::string name = device;
  if (name.empty() || name == "default") {
    // DirectShow has no default input: the first one listed, by the name that stays.
    auto listing = directShowListing();
    if (!listing) return listing.error();
    const std::vector<MicDevice> devices = DirectShowDevices(*listing);
    if (devices.empty()) {
      return base::Error::New(
          "ffmpeg lists no audio input: is a microphone connected and enabled?");
    }
    name = devices.front().alternative.empty() ? devices.front().name : devices.front().alternative;
  }
  std::vector<std::string> args = MicArgs(name);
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
  auto started =
      base::StartChild(args, base::SpawnOptions{.in = null,
                                                .out = pipe->write,
                                                .err = ::GetStdHandle(STD_ERROR_HANDLE),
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
  std::vector<std::string> args = MicArgs(device);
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
  return std::make_unique<ReaderSource>(std::make_unique<MicPipe>(std::move(pipe_end), child));
}

}  // namespace audio
