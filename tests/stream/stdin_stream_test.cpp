/*
 * Checks that the stream from NewStdinStream delivers what arrives on the process's standard
 * input, reports its end, and leaves the input as it found it. On Windows a fixture swaps the
 * standard handle for a pipe, and the tests cover the end of input, cancellation and a missing
 * handle. Elsewhere each test forks a child, puts a pipe on descriptor 0 and compares the
 * descriptor's flags before and after. In both, the input is replaced before the stream is made,
 * and reads go through one helper that runs the event loop for at most 5 s.
 */
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "stream/stdin_stream.hpp"
#include "support/in_child.hpp"
#include "support/run_until.hpp"

namespace stream {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using support::AwaitFor;

base::Result<std::size_t> ReadSome(asio::io_context& io, ByteStream& s, const base::Context& ctx,
                                   std::span<std::uint8_t> buf) {
  auto r = AwaitFor(io, s.ReadSome(ctx, buf), 5s);
  // A hang gets an error of its own, so it can't pass for the end of input or a cancellation that
  // a test expects.
  if (!r) return base::Error::New("ReadSome did not finish");
  return *std::move(r);
}

#if defined(_WIN32)

// A pipe put on this process's standard input for the length of a test; the test writes into the
// other end.
class StdinStreamTest : public ::testing::Test {
 protected:
  StdinStreamTest() : saved_(::GetStdHandle(STD_INPUT_HANDLE)) {
    // Null attributes make both handles non-inheritable, so no child process keeps the pipe open
    // after CloseWriter.
    if (!::CreatePipe(&read_, &write_, nullptr, 0)) ADD_FAILURE() << "CreatePipe failed";
    ::SetStdHandle(STD_INPUT_HANDLE, read_);
  }
  // The old handle goes back first, so that standard input never names a closed handle.
  ~StdinStreamTest() override {
    ::SetStdHandle(STD_INPUT_HANDLE, saved_);
    CloseWriter();
    ::CloseHandle(read_);
  }
  void Write(std::string_view text) {
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(write_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
  }
  void CloseWriter() {
    if (write_ != nullptr) ::CloseHandle(write_);
    // Cleared because the destructor calls this again after a test that has closed the writer
    // itself.
    write_ = nullptr;
  }

  asio::io_context io_;
  HANDLE saved_;
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
};

TEST_F(StdinStreamTest, ReadsThePipeToItsEnd) {
  auto s = NewStdinStream(io_.get_executor());
  Write("abc");
  base::Context ctx;
  std::uint8_t buf[16];
  auto n = ReadSome(io_, *s, ctx, buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, buf + *n), "abc");
  CloseWriter();
  auto end = ReadSome(io_, *s, ctx, buf);
  // The end comes as an error, not as a count of zero.
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error() == base::ErrEOF()) << end.error().message();
  EXPECT_FALSE(s->Close());
}

// The read under way goes on in its thread; what it brings is the next read's.
TEST_F(StdinStreamTest, SilentPipeEndsWithTheContextAndKeepsWhatCameLater) {
  auto s = NewStdinStream(io_.get_executor());
  base::Context ctx;
  asio::steady_timer timer(io_, 50ms);
  // Cancels a copy of the context: the test relies on copies sharing their cancellation. The timer
  // fires only while ReadSome runs the loop.
  timer.async_wait([ctx](boost::system::error_code) { ctx.Cancel(); });
  std::uint8_t buf[16];
  auto r = ReadSome(io_, *s, ctx, buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == base::ErrCanceled()) << r.error().message();
  Write("late");
  // A fresh context, as the first one stays cancelled.
  base::Context next;
  auto n = ReadSome(io_, *s, next, buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, buf + *n), "late");
  EXPECT_FALSE(s->Close());
}

// The fixture's writer is still open, so the end reported here can't come from the pipe.
TEST_F(StdinStreamTest, NoStandardInputIsAnEmptyOne) {
  ::SetStdHandle(STD_INPUT_HANDLE, nullptr);
  auto s = NewStdinStream(io_.get_executor());
  base::Context ctx;
  std::uint8_t buf[4];
  auto r = ReadSome(io_, *s, ctx, buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == base::ErrEOF()) << r.error().message();
}

#else

using support::InChild;
using support::PipeOnStdin;

TEST(StdinStream, ReadsAndRestoresTheFlagsOnClose) {
  InChild([]() -> std::string {
    int w = PipeOnStdin();
    if (::write(w, "abc", 3) != 3) return "write failed";
    const int flags = ::fcntl(0, F_GETFL);
    // A pipe that started non-blocking would make the later checks prove nothing.
    if (flags & O_NONBLOCK) return "the pipe starts non-blocking";

    asio::io_context io;
    auto s = NewStdinStream(io.get_executor());
    base::Context ctx;
    std::uint8_t buf[16];
    auto n = ReadSome(io, *s, ctx, buf);
    if (!n) return "read: " + n.error().message();
    if (*n != 3 || std::string(buf, buf + 3) != "abc") return "read the wrong bytes";
    if (!(::fcntl(0, F_GETFL) & O_NONBLOCK)) return "the event loop did not set O_NONBLOCK";

    if (s->Close()) return "Close failed";
    if (::fcntl(0, F_GETFL) != flags) return "Close did not restore the flags";

    ::close(w);
    char c;
    // With the writer closed and the three bytes taken, the pipe gives 0; a closed descriptor
    // would give -1.
    if (::read(0, &c, 1) != 0) return "descriptor 0 is no longer the pipe";
    return "";
  });
}

TEST(StdinStream, DestructorRestoresTheFlags) {
  InChild([]() -> std::string {
    int w = PipeOnStdin();
    if (::write(w, "x", 1) != 1) return "write failed";
    const int flags = ::fcntl(0, F_GETFL);
    {
      asio::io_context io;
      // Destroyed at the end of the block without a Close, and before `io`, being declared after
      // it.
      auto s = NewStdinStream(io.get_executor());
      base::Context ctx;
      std::uint8_t buf[4];
      if (auto n = ReadSome(io, *s, ctx, buf); !n) return "read: " + n.error().message();
    }
    if (::fcntl(0, F_GETFL) != flags) return "the destructor did not restore the flags";
    return "";
  });
}

#endif

}  // namespace
}  // namespace stream
