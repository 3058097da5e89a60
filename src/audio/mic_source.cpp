#include "audio/mic_source.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

base::Result<std::unique_ptr<ReaderSource>> OpenMic(const asio::any_io_executor& ex,
                                                    const std::string& device) {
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
  return std::make_unique<ReaderSource>(std::make_unique<MicPipe>(std::move(sd), pid));
}

}  // namespace audio
