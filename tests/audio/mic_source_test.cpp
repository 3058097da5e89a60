/*
 * Checks how a microphone is read through an ffmpeg child process: the arguments it is started
 * with, the input chosen for the platform, the chunks it delivers, and how its device listings are
 * parsed. The process tests put a shell script named ffmpeg first on PATH; it leaves its pid,
 * arguments and standard input in files, then plays a body chosen by the test. A test opens the
 * source, takes chunks by running the fixture's io_context, and reads those files only after
 * output or an end has shown that the script got that far. Argument and parsing tests start no
 * process.
 */
#if defined(_WIN32)
#else
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "audio/mic_source.hpp"
#include "support/descriptors.hpp"
#include "support/env.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"

namespace audio {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using support::AwaitFor;
using support::ScopedEnv;
using support::TempDir;

// Builds the expected list separately from MicArgs, so a changed, missing or reordered argument
// shows up as a difference. There are 18 entries, and 20 for dshow, whose buffer option has to
// stand before -i because ffmpeg applies options to the file that follows them.
std::vector<std::string> WantArgs(const std::string& format, const std::string& input) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-fflags",
                                   "nobuffer",     "-f",        format};
  // DirectShow's buffer, in milliseconds.
  if (format == "dshow") args.insert(args.end(), {"-audio_buffer_size", "50"});
  // The output side: one channel of signed 16-bit little-endian samples at 16 kHz, written to
  // standard output and flushed packet by packet, so that sound does not sit in ffmpeg's buffer.
  args.insert(args.end(), {"-i", input, "-ac", "1", "-ar", "16000", "-f", "s16le", "-flush_packets",
                           "1", "pipe:1"});
  return args;
}

#if !defined(_WIN32)

// What ffmpeg is given on this platform for `device`, in the fixture's environment (on Linux one
// where a PulseAudio server can be reached).
std::vector<std::string> PlatformArgs(const std::string& device) {
#if defined(__APPLE__)
  // AVFoundation takes video and audio as "video:audio", so a leading colon asks for audio alone.
  return WantArgs("avfoundation", ":" + device);
#else
  return WantArgs("pulse", device);
#endif
}

// A listening Unix socket at `path`, as a sound server has.
int ListenUnix(const std::string& path) {
  // The caller owns the descriptor and closes it. A failure is recorded without ending the test,
  // and the descriptor is returned all the same, -1 if no socket could be made.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and at most size - 1 bytes are copied, so the path stays
  // null-terminated; a longer one is cut off.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, 1) != 0) {
    ADD_FAILURE() << "cannot listen on " << path;
  }
  return fd;
}

// Gives an empty list when the file cannot be opened, so a record the script did not write fails a
// comparison instead of crashing the test.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

// Signal 0 only asks whether the process exists. A child that has exited but has not been waited
// for still exists, so a false result means reaped as well as dead. Errors other than ESRCH, such
// as a lack of permission, count as alive.
bool Alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Puts a stand-in `ffmpeg` first on the search path. It records its pid, its arguments (one per
// line) and whether its standard input is the null device, then runs a shell `body`.
class MicTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so XDG_RUNTIME_DIR already names the run directory that is
  // created here.
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    std::filesystem::create_directory(dir_.path() + "/bin");
    audio_ = Bytes(2 * kChunkBytes);
    dir_.Write("audio.raw", audio_);
    // A PulseAudio server for DefaultMicInput to find, whatever this machine runs.
    std::filesystem::create_directories(dir_.path() + "/run/pulse");
    // Kept open for the whole test: the input choice needs a socket here, and the descriptor test
    // needs one that ffmpeg could wrongly inherit.
    pulse_fd_ = ListenUnix(dir_.path() + "/run/pulse/native");
  }
  void TearDown() override {
    ::close(pulse_fd_);
    support::SetEnv("PATH", old_path_);
  }

  // The pattern repeats every 253 bytes, which does not divide a chunk. With chunks of 3200 bytes
  // the second one starts at 3200 % 253 = 164, not 0, so a chunk delivered twice or out of order
  // is noticed.
  static std::vector<std::uint8_t> Bytes(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 253);
    return b;
  }

  // Call it before OpenMic, since the program is looked up on PATH at the start. The records are
  // written before the body runs, so once a chunk from the body has arrived they are complete. A
  // body that must stay alive ends in exec, which keeps the recorded pid for the command that
  // replaces the shell.
  void FakeFfmpeg(const std::string& body) {
    const std::string& d = dir_.path();
    std::string script =
        "#!/bin/sh\n"
        "echo $$ > '" +
        d +
        "/pid'\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
        d +
        "/args'\n"
        "[ /dev/fd/0 -ef /dev/null ] && echo /dev/null > '" +
        d + "/stdin'\n" + body + "\n";
    // The -ef test in the script compares the files themselves, not their names, so it holds
    // however standard input was opened. If it fails, the script carries on and simply writes no
    // stdin file.
    std::string path = dir_.Write("bin/ffmpeg", script);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    // The old path stays behind the new directory because the script still needs cat, head and
    // sleep.
    support::SetEnv("PATH", d + "/bin:" + old_path_.value_or("/usr/bin:/bin"));
  }
  std::string CatAudio() const { return "cat '" + dir_.path() + "/audio.raw'"; }
  // Returns -1 when nothing was recorded. Tests check for a positive pid before signalling it,
  // because kill treats 0 and -1 as groups of processes.
  pid_t FakePid() const {
    auto lines = Lines(dir_.path() + "/pid");
    return lines.empty() ? -1 : std::stoi(lines[0]);
  }

  // Runs io_ until the read finishes or AwaitFor gives up. A timeout becomes an ordinary error, so
  // a hanging read fails the test instead of blocking it.
  base::Result<Chunk> Next(Source& src, const base::Context& ctx) {
    auto r = AwaitFor(io_, src.Next(ctx));
    if (!r) return base::Error::New("Next did not finish");
    return *std::move(r);
  }

  // Must be declared before runtime_, whose initializer uses the directory's path.
  TempDir dir_;
  int pulse_fd_ = -1;
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path() + "/run"};
  // Left unset, so that the socket under XDG_RUNTIME_DIR decides the input and not a setting of
  // the machine running the test.
  ScopedEnv pulse_server_{"PULSE_SERVER", std::nullopt};
  std::optional<std::string> old_path_;
  std::vector<std::uint8_t> audio_;
  asio::io_context io_;
  base::Context ctx_;
};

#else
// The fixture's stand-in ffmpeg is a shell script (see tests/windows.cmake).
#endif

// An empty device turns into "default" for AVFoundation, PulseAudio and ALSA. The AVFoundation
// name gets a colon in front and the DirectShow one "audio="; the rest pass unchanged, including a
// backslash, braces or spaces, since no shell splits them.
TEST(MicArgs, ExactList) {
  struct Row {
    std::string device;
    MicInput input;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"Built-in", MicInput::kAVFoundation, WantArgs("avfoundation", ":Built-in")},
      {"", MicInput::kAVFoundation, WantArgs("avfoundation", ":default")},
      {"", MicInput::kPulse, WantArgs("pulse", "default")},
      {"alsa_input.usb-Blue_Yeti-00.analog-stereo", MicInput::kPulse,
       WantArgs("pulse", "alsa_input.usb-Blue_Yeti-00.analog-stereo")},
      {"", MicInput::kAlsa, WantArgs("alsa", "default")},
      {"hw:1,0", MicInput::kAlsa, WantArgs("alsa", "hw:1,0")},
      {"Microphone (USB Audio)", MicInput::kDirectShow,
       WantArgs("dshow", "audio=Microphone (USB Audio)")},
      {"@device_cm_{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\wave_{5E0B0A6C-1D4B-4C51-9B5D-"
       "0D0C5C1A2B3F}",
       MicInput::kDirectShow,
       WantArgs("dshow",
                "audio=@device_cm_{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\wave_{5E0B0A6C-1D4B-4C51-"
                "9B5D-0D0C5C1A2B3F}")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("device \"" + r.device + "\", input " + std::to_string(static_cast<int>(r.input)));
    EXPECT_EQ(MicArgs(r.device, r.input), r.want);
    EXPECT_EQ(MicArgs(r.device, r.input).size(), r.input == MicInput::kDirectShow ? 20u : 18u);
  }
}

#if defined(__linux__)
// A nonempty PULSE_SERVER is enough by itself, even when the runtime directory has no socket. An
// empty one counts as unset, and then pulse/native must exist and be a socket: the plain file of
// that name leads to ALSA.
TEST(MicInput, PulseWhenItsServerCanBeReachedElseAlsa) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/with/pulse");
  std::filesystem::create_directories(dir.path() + "/without");
  std::filesystem::create_directories(dir.path() + "/file/pulse");
  dir.Write("file/pulse/native", "not a socket");
  const int fd = ListenUnix(dir.path() + "/with/pulse/native");
  struct Row {
    std::optional<std::string> pulse_server;
    std::optional<std::string> runtime_dir;
    MicInput want;
  };
  const Row rows[] = {
      {std::nullopt, dir.path() + "/with", MicInput::kPulse},
      {"unix:/somewhere/native", dir.path() + "/without", MicInput::kPulse},
      {"", dir.path() + "/without", MicInput::kAlsa},
      {std::nullopt, dir.path() + "/without", MicInput::kAlsa},
      {std::nullopt, dir.path() + "/file", MicInput::kAlsa},
      {std::nullopt, std::nullopt, MicInput::kAlsa},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pulse_server.value_or("(no PULSE_SERVER)") + ", " +
                 r.runtime_dir.value_or("(no XDG_RUNTIME_DIR)"));
    // Scoped to one pass of the loop, so a row's variables do not carry over into the next.
    ScopedEnv server("PULSE_SERVER", r.pulse_server);
    ScopedEnv runtime("XDG_RUNTIME_DIR", r.runtime_dir);
    EXPECT_EQ(DefaultMicInput(), r.want);
  }
  ::close(fd);
}
#elif defined(_WIN32)
TEST(MicInput, DirectShowOnWindows) {
  EXPECT_EQ(DefaultMicInput(), MicInput::kDirectShow);
}
#else
TEST(MicInput, AVFoundationOnAMac) {
  EXPECT_EQ(DefaultMicInput(), MicInput::kAVFoundation);
}
#endif

#if !defined(_WIN32)
TEST_F(MicTest, PassesTheArgumentsAndDeliversChunks) {
  struct Case {
    std::string device;
    std::string want_input;
  };
  const Case cases[] = {
      {"", "default"},
      {"MacBook Pro Microphone", "MacBook Pro Microphone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("device \"" + c.device + "\"");
    // After the two chunks the script turns into a sleep, so the process is still running when
    // Close is called and has to be killed.
    FakeFfmpeg(CatAudio() + "\nexec sleep 1000");
    auto src = OpenMic(io_.get_executor(), c.device);
    ASSERT_TRUE(src) << src.error().message();
    for (int k = 0; k < 2; ++k) {
      auto chunk = Next(**src, ctx_);
      ASSERT_TRUE(chunk) << chunk.error().message();
      EXPECT_EQ(*chunk,
                Chunk(audio_.begin() + k * kChunkBytes, audio_.begin() + (k + 1) * kChunkBytes));
    }
    // Read only after the chunks have come, when the script has surely finished writing both
    // files.
    EXPECT_EQ(Lines(dir_.path() + "/args"), PlatformArgs(c.want_input));
    EXPECT_EQ(Lines(dir_.path() + "/stdin"), std::vector<std::string>{"/dev/null"});

    pid_t pid = FakePid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Alive(pid));
    // Close returns an error or nothing, so false means success. The process must be gone by the
    // time it returns, as the next check does not wait.
    EXPECT_FALSE((*src)->Close());
    EXPECT_FALSE(Alive(pid)) << "ffmpeg must be killed and reaped";
    EXPECT_FALSE((*src)->Close()) << "a second Close";
  }
}

// ffmpeg writes its messages to its standard error, which the README and the preflight advice
// point to. A copy of one of our sockets in ffmpeg would keep that connection open after we close
// it.
TEST_F(MicTest, FfmpegGetsItsStandardStreamsAndNoSocketOfOurs) {
  ASSERT_GE(pulse_fd_, 0);  // a listening socket of this process, open while ffmpeg starts
  // Listed by a shell of its own, which sees what ffmpeg was given but not the descriptor this
  // script is read through.
  FakeFfmpeg(std::string("sh -c '") + support::kListDescriptors + "' sh '" + dir_.path() +
             "/fds'\n" + CatAudio() + "\nexec sleep 1000");
  auto src = OpenMic(io_.get_executor(), "");
  ASSERT_TRUE(src) << src.error().message();
  // The script lists its descriptors before it sends audio, so a chunk in hand means the list is
  // complete.
  ASSERT_TRUE(Next(**src, ctx_));
  EXPECT_EQ(support::ReadDescriptors(dir_.path() + "/fds"), (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE((*src)->Close());
}

TEST_F(MicTest, CloseSucceedsAfterFfmpegExited) {
  // Exactly one chunk and then a normal exit, so the second read meets the end of the stream with
  // no partial chunk left over.
  FakeFfmpeg("head -c 3200 '" + dir_.path() + "/audio.raw'");
  auto src = OpenMic(io_.get_executor(), "");
  ASSERT_TRUE(src) << src.error().message();
  ASSERT_TRUE(Next(**src, ctx_));
  auto end = Next(**src, ctx_);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error() == base::ErrEOF()) << end.error().message();
  pid_t pid = FakePid();
  // The process ended by itself, which must not turn into an error on the first Close or on a
  // repeated one.
  EXPECT_FALSE((*src)->Close());
  EXPECT_FALSE((*src)->Close());
  EXPECT_FALSE(Alive(pid)) << "the exited ffmpeg must be reaped";
}

TEST_F(MicTest, SilentFfmpegDoesNotHoldUpAStop) {
  FakeFfmpeg("exec sleep 1000");
  auto src = OpenMic(io_.get_executor(), "");
  ASSERT_TRUE(src) << src.error().message();
  asio::steady_timer timer(io_, 50ms);
  // The lambda holds a copy of the context, and cancelling the copy ends the wait on ctx_ because
  // both share their state.
  timer.async_wait([ctx = ctx_](boost::system::error_code) { ctx.Cancel(); });
  // Calls AwaitFor directly, unlike the fixture's Next, to tell a read that hangs from one that
  // returns an error. Five seconds is far above the 50 ms timer and far below the script's sleep.
  auto r = AwaitFor(io_, (*src)->Next(ctx_), 5s);
  ASSERT_TRUE(r) << "Next did not return after the context ended";
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error() == base::ErrCanceled()) << r->error().message();
  EXPECT_FALSE((*src)->Close());
}

TEST_F(MicTest, DestroyingTheSourceKillsFfmpeg) {
  FakeFfmpeg(CatAudio() + "\nexec sleep 1000");
  auto src = OpenMic(io_.get_executor(), "");
  ASSERT_TRUE(src) << src.error().message();
  ASSERT_TRUE(Next(**src, ctx_));
  pid_t pid = FakePid();
  ASSERT_GT(pid, 0);
  // Destroys the source without calling Close, so the destructor alone has to kill the process and
  // wait for it.
  src->reset();
  EXPECT_FALSE(Alive(pid));
}

#else
// The fixture's stand-in ffmpeg is a shell script (see tests/windows.cmake).
#endif

// PATH holds a single empty directory, so the lookup must fail whether or not ffmpeg is installed.
// The error comes from OpenMic itself, not from a later read, and must carry a reason after the
// prefix and an underlying cause.
TEST(MicSource, MissingFfmpegFails) {
  TempDir empty;
  const ScopedEnv path("PATH", empty.path());
  asio::io_context io;
  auto src = OpenMic(io.get_executor(), "");
  ASSERT_FALSE(src);
  const std::string prefix = "start ffmpeg (is it installed?): ";
  EXPECT_TRUE(src.error().message().starts_with(prefix)) << src.error().message();
  EXPECT_GT(src.error().message().size(), prefix.size());
  EXPECT_TRUE(src.error().cause());
}

// PulseAudio and ALSA are listed with -sources. The other two go through -list_devices, an option
// of the input format, which needs an input to be named after -i even though none is opened.
TEST(MicList, AsksFfmpegForTheInputs) {
  EXPECT_EQ(MicListArgs(MicInput::kAVFoundation),
            (std::vector<std::string>{"-hide_banner", "-f", "avfoundation", "-list_devices", "true",
                                      "-i", ""}));
  EXPECT_EQ(MicListArgs(MicInput::kPulse),
            (std::vector<std::string>{"-hide_banner", "-sources", "pulse"}));
  EXPECT_EQ(MicListArgs(MicInput::kAlsa),
            (std::vector<std::string>{"-hide_banner", "-sources", "alsa"}));
  EXPECT_EQ(MicListArgs(MicInput::kDirectShow),
            (std::vector<std::string>{"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i",
                                      "dummy"}));
}

TEST(MicList, ReadsFfmpegsListings) {
  const std::string alt1 = "@device_cm_{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\wave_{8D1C1A3E-1}";
  const std::string alt2 = "@device_cm_{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\wave_{8D1C1A3E-2}";
  // DirectShow listings mark no default, so the parser is expected to put this entry before the
  // devices it found.
  const std::string first = "default|the first input listed|";
  struct Row {
    std::string name;
    MicInput input;
    std::string text;
    // name|description|* for the default, and |alternative where there is one
    std::vector<std::string> want;
    std::string err;
  };
  // Cameras and their alternative names must be left out, whether the kind stands on the device's
  // line or in a heading above it. Brackets inside a name survive, as in "Scarlett 2i2 [USB]", and
  // \r\n line ends are dropped. A default entry is added in front unless the listing has its own,
  // as ALSA's does. An AVFoundation listing with no microphone still yields that entry, while a
  // DirectShow one without audio is an error.
  const std::vector<Row> rows = {
      {"AVFoundation, as ffmpeg 6 logs it",
       MicInput::kAVFoundation,
       "[AVFoundation indev @ 0x7fb0c8c04580] AVFoundation video devices:\n"
       "[AVFoundation indev @ 0x7fb0c8c04580] [0] FaceTime HD Camera\n"
       "[AVFoundation indev @ 0x7fb0c8c04580] [1] Capture screen 0\n"
       "[AVFoundation indev @ 0x7fb0c8c04580] AVFoundation audio devices:\n"
       "[AVFoundation indev @ 0x7fb0c8c04580] [0] MacBook Pro Microphone\n"
       "[AVFoundation indev @ 0x7fb0c8c04580] [1] Scarlett 2i2 [USB]\n"
       "[in#0 @ 0x600003b0c000] Error opening input: Input/output error\n"
       "Error opening input file .\n",
       {"default|the default input|", "MacBook Pro Microphone||", "Scarlett 2i2 [USB]||"},
       ""},
      {"AVFoundation without a microphone",
       MicInput::kAVFoundation,
       "[AVFoundation indev @ 0x1] AVFoundation video devices:\n"
       "[AVFoundation indev @ 0x1] AVFoundation audio devices:\n"
       ": Input/output error\n",
       {"default|the default input|"},
       ""},
      {"PulseAudio, as ffmpeg 4 prints it",
       MicInput::kPulse,
       "Auto-detected sources for pulse:\r\n"
       "* alsa_input.pci-0000_00_1f.3.analog-stereo [Built-in Audio Analog Stereo]\r\n",
       {"default|the default input|",
        "alsa_input.pci-0000_00_1f.3.analog-stereo|Built-in Audio Analog Stereo|*"},
       ""},
      {"ALSA names its own default",
       MicInput::kAlsa,
       "Auto-detected sources for alsa:\n"
       "  default [Default Audio Device] (audio)\n"
       "  hw:CARD=Mic,DEV=0 [Direct hardware device without any conversions] (audio)\n",
       {"default|Default Audio Device|",
        "hw:CARD=Mic,DEV=0|Direct hardware device without any conversions|"},
       ""},
      {"a refusal",
       MicInput::kPulse,
       "Auto-detected sources for pulse:\nCannot list sources: Connection refused\n",
       {},
       "ffmpeg: Cannot list sources: Connection refused"},
      {"no listing at all",
       MicInput::kAlsa,
       "Unrecognized option 'sources'.\n",
       {},
       "ffmpeg listed no sources"},
      {"no AVFoundation",
       MicInput::kAVFoundation,
       "Unknown input format: 'avfoundation'\n",
       {},
       "ffmpeg listed no AVFoundation audio devices"},
      // ffmpeg 5 and later name each DirectShow device's kind; older ones put the kinds under
      // headings.
      {"DirectShow, as ffmpeg 6 logs it",
       MicInput::kDirectShow,
       "[dshow @ 000001d2c3a4b5c0] \"Integrated Camera\" (video)\r\n"
       "[dshow @ 000001d2c3a4b5c0]   Alternative name \"@device_pnp_\\\\?\\usb#vid\"\r\n"
       "[dshow @ 000001d2c3a4b5c0] \"Microphone (USB Audio)\" (audio)\r\n"
       "[dshow @ 000001d2c3a4b5c0]   Alternative name \"" +
           alt1 +
           "\"\r\n"
           "[dshow @ 000001d2c3a4b5c0] \"2- Headset (Bluetooth)\" (audio)\r\n"
           "[dshow @ 000001d2c3a4b5c0]   Alternative name \"" +
           alt2 +
           "\"\r\n"
           "dummy: Immediate exit requested\r\n",
       {first, "Microphone (USB Audio)|||" + alt1, "2- Headset (Bluetooth)|||" + alt2},
       ""},
      {"DirectShow, as ffmpeg 4 logs it",
       MicInput::kDirectShow,
       "[dshow @ 0x1] DirectShow video devices (some may be both video and audio devices)\n"
       "[dshow @ 0x1]  \"Integrated Camera\"\n"
       "[dshow @ 0x1]     Alternative name \"@device_pnp_x\"\n"
       "[dshow @ 0x1] DirectShow audio devices\n"
       "[dshow @ 0x1]  \"Microphone (USB Audio)\"\n"
       "[dshow @ 0x1]     Alternative name \"" +
           alt1 + "\"\n",
       {first, "Microphone (USB Audio)|||" + alt1},
       ""},
      {"a DirectShow device of both kinds, without an alternative name",
       MicInput::kDirectShow,
       "[dshow @ 0x1] \"Capture Card\" (audio, video)\n",
       {first, "Capture Card||"},
       ""},
      {"no DirectShow device",
       MicInput::kDirectShow,
       "[dshow @ 0x1] Could not enumerate audio only devices (or none found).\n",
       {},
       "ffmpeg lists no audio input: is a microphone connected and enabled?"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = ParseMicList(r.input, r.text);
    // A row with an error text expects the parse to fail with exactly that message; its list of
    // names is not looked at.
    if (!r.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), r.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> names;
    // Flattens each device into one string, so a mismatch prints readably. The last part appears
    // only when there is an alternative name: "Capture Card||" has none.
    for (const MicDevice& d : *got) {
      names.push_back(d.name + "|" + d.description + "|" + (d.is_default ? "*" : "") +
                      (d.alternative.empty() ? "" : "|" + d.alternative));
    }
    EXPECT_EQ(names, r.want);
  }
}

}  // namespace
}  // namespace audio
