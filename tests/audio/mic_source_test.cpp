#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "audio/source.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

namespace audio {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using fakes::RunCo;
using fakes::TempDir;

std::vector<std::string> WantArgs(const std::string& input) {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-fflags",
          "nobuffer",
          "-f",
          "avfoundation",
          "-i",
          input,
          "-ac",
          "1",
          "-ar",
          "16000",
          "-f",
          "s16le",
          "-flush_packets",
          "1",
          "pipe:1"};
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

bool Alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Puts a stand-in `ffmpeg` first on the search path. It records its pid, its arguments (one per
// line) and what its standard input is, then runs a shell `body`.
class MicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    std::filesystem::create_directory(dir_.path() + "/bin");
    audio_ = Bytes(2 * kChunkBytes);
    dir_.Write("audio.raw", audio_);
  }
  void TearDown() override {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  static std::vector<std::uint8_t> Bytes(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 253);
    return b;
  }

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
        "readlink /proc/$$/fd/0 > '" +
        d + "/stdin' 2>/dev/null\n" + body + "\n";
    std::string path = dir_.Write("bin/ffmpeg", script);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    ::setenv("PATH", (d + "/bin:" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  std::string CatAudio() const { return "cat '" + dir_.path() + "/audio.raw'"; }
  pid_t FakePid() const {
    auto lines = Lines(dir_.path() + "/pid");
    return lines.empty() ? -1 : std::stoi(lines[0]);
  }

  base::Result<Chunk> Next(Source& src, const base::Context& ctx) {
    auto r = RunCo(io_, src.Next(ctx));
    if (!r) return base::Error::New("Next did not finish");
    return *std::move(r);
  }

  TempDir dir_;
  std::optional<std::string> old_path_;
  std::vector<std::uint8_t> audio_;
  asio::io_context io_;
  base::Context ctx_;
};

TEST(MicArgs, ExactList) {
  EXPECT_EQ(MicArgs("Built-in"), WantArgs(":Built-in"));
  EXPECT_EQ(MicArgs(""), WantArgs(":default"));
  EXPECT_EQ(MicArgs("").size(), 18u);
}

TEST_F(MicTest, PassesTheArgumentsAndDeliversChunks) {
  struct Case {
    std::string device;
    std::string want_input;
  };
  const Case cases[] = {
      {"", ":default"},
      {"MacBook Pro Microphone", ":MacBook Pro Microphone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("device \"" + c.device + "\"");
    FakeFfmpeg(CatAudio() + "\nexec sleep 1000");
    auto src = OpenMic(io_.get_executor(), c.device);
    ASSERT_TRUE(src) << src.error().message();
    for (int k = 0; k < 2; ++k) {
      auto chunk = Next(**src, ctx_);
      ASSERT_TRUE(chunk) << chunk.error().message();
      EXPECT_EQ(*chunk,
                Chunk(audio_.begin() + k * kChunkBytes, audio_.begin() + (k + 1) * kChunkBytes));
    }
    EXPECT_EQ(Lines(dir_.path() + "/args"), WantArgs(c.want_input));
    if (std::filesystem::exists("/proc/self/fd")) {
      EXPECT_EQ(Lines(dir_.path() + "/stdin"), std::vector<std::string>{"/dev/null"});
    }

    pid_t pid = FakePid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Alive(pid));
    EXPECT_FALSE((*src)->Close());
    EXPECT_FALSE(Alive(pid)) << "ffmpeg must be killed and reaped";
    EXPECT_FALSE((*src)->Close()) << "a second Close";
  }
}

TEST_F(MicTest, CloseSucceedsAfterFfmpegExited) {
  FakeFfmpeg("head -c 3200 '" + dir_.path() + "/audio.raw'");
  auto src = OpenMic(io_.get_executor(), "");
  ASSERT_TRUE(src) << src.error().message();
  ASSERT_TRUE(Next(**src, ctx_));
  auto end = Next(**src, ctx_);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error() == base::ErrEOF()) << end.error().message();
  pid_t pid = FakePid();
  EXPECT_FALSE((*src)->Close());
  EXPECT_FALSE((*src)->Close());
  EXPECT_FALSE(Alive(pid)) << "the exited ffmpeg must be reaped";
}

TEST_F(MicTest, SilentFfmpegDoesNotHoldUpAStop) {
  FakeFfmpeg("exec sleep 1000");
  auto src = OpenMic(io_.get_executor(), "");
  ASSERT_TRUE(src) << src.error().message();
  asio::steady_timer timer(io_, 50ms);
  timer.async_wait([ctx = ctx_](boost::system::error_code) { ctx.Cancel(); });
  auto r = RunCo(io_, (*src)->Next(ctx_), 5s);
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
  src->reset();
  EXPECT_FALSE(Alive(pid));
}

TEST_F(MicTest, MissingFfmpegFails) {
  TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  auto src = OpenMic(io_.get_executor(), "");
  ASSERT_FALSE(src);
  const std::string prefix = "start ffmpeg (is it installed?): ";
  EXPECT_TRUE(src.error().message().starts_with(prefix)) << src.error().message();
  EXPECT_GT(src.error().message().size(), prefix.size());
  EXPECT_TRUE(src.error().cause());
}

}  // namespace
}  // namespace audio
