#include "audio/mic_source.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/posix.hpp"
#include "stream/descriptor_read.hpp"

namespace audio {

namespace asio = boost::asio;

namespace {

// ffmpeg's standard output; closing it also kills and reaps ffmpeg.
class MicPipe final : public stream::ByteStream {
 public:
  MicPipe(asio::posix::stream_descriptor sd, pid_t pid) : sd_(std::move(sd)), pid_(pid) {}
  ~MicPipe() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(const base::Context& ctx,
                                                      std::span<std::uint8_t> buf) override {
    co_return co_await stream::ReadDescriptor(sd_, ctx, buf);
  }

  // Always succeeds: whatever ffmpeg did, it is gone afterwards.
  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    ::kill(pid_, SIGKILL);
    boost::system::error_code ignored;
    sd_.close(ignored);
    // SIGKILL cannot be caught, so this wait is short.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {};
  }

 private:
  asio::posix::stream_descriptor sd_;
  pid_t pid_;
  bool closed_ = false;
};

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

}  // namespace

MicInput DefaultMicInput() {
#ifdef __APPLE__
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
  // The colon form names an audio device with no video; PulseAudio and ALSA take the name alone.
  std::string format = "avfoundation";
  std::string source = ":" + name;
  if (input == MicInput::kPulse) {
    format = "pulse";
    source = name;
  } else if (input == MicInput::kAlsa) {
    format = "alsa";
    source = name;
  }
  // clang-format off
  return {"-hide_banner",
          "-loglevel", "error",
          "-fflags", "nobuffer",
          "-f", format,
          "-i", source,
          "-ac", "1",
          "-ar", "16000",
          "-f", "s16le",
          "-flush_packets", "1",
          "pipe:1"};
  // clang-format on
}

namespace {

// Starts ffmpeg with `args`, its standard output (and, with `with_stderr`, its standard error) into
// a pipe whose read end is returned inside a MicPipe; its standard input reads nothing.
base::Result<std::unique_ptr<MicPipe>> spawnFfmpeg(const asio::any_io_executor& ex,
                                                   std::vector<std::string> args,
                                                   bool with_stderr) {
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

  asio::posix::stream_descriptor sd(ex);
  boost::system::error_code ec;
  sd.assign(p[0], ec);
  if (ec) {
    ::close(p[0]);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::FromCode(ec);
  }
  return std::make_unique<MicPipe>(std::move(sd), pid);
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

}  // namespace

base::Result<std::unique_ptr<ReaderSource>> OpenMic(const asio::any_io_executor& ex,
                                                    const std::string& device) {
  auto pipe = spawnFfmpeg(ex, MicArgs(device), false);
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
  }
  return "";
}

std::vector<std::string> MicListArgs(MicInput input) {
  switch (input) {
    case MicInput::kAVFoundation:
      return {"-hide_banner", "-f", "avfoundation", "-list_devices", "true", "-i", ""};
    case MicInput::kPulse:
      return {"-hide_banner", "-sources", "pulse"};
    case MicInput::kAlsa:
      break;
  }
  return {"-hide_banner", "-sources", "alsa"};
}

base::Result<std::vector<MicDevice>> ParseMicList(MicInput input, std::string_view text) {
  auto found = input == MicInput::kAVFoundation ? parseAVFoundation(text) : parseSources(text);
  if (!found) return found;
  // "default" names the system's default input, for ALSA as one of its own devices.
  const bool listed = std::any_of(found->begin(), found->end(),
                                  [](const MicDevice& d) { return d.name == "default"; });
  if (!listed) {
    found->insert(found->begin(), MicDevice{.name = "default", .description = "the default input"});
  }
  return found;
}

asio::awaitable<base::Result<std::vector<MicDevice>>> ListMics(const base::Context& ctx,
                                                               MicInput input) {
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
  co_return ParseMicList(input, text);
}

}  // namespace audio
