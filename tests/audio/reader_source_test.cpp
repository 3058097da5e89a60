/*
 * Drives a ReaderSource over a real pipe, over a counting fake and, outside Windows, over the
 * process's own standard input, and checks how it cuts a byte stream into chunks and how it ends.
 * Each Next runs through AwaitFor on a local io_context, which the tests' timers share. Results
 * have two layers: the outer one tells whether Next finished in time, the inner one holds the
 * chunk or the error. The stdin cases run in a child process and report a failure as a non-empty
 * string.
 */
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "audio/reader_source.hpp"
#include "stream/fd_stream.hpp"
#include "stream/stdin_stream.hpp"
#include "support/in_child.hpp"
#include "support/run_until.hpp"

namespace audio {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using support::AwaitFor;

// The pattern repeats every 251 bytes, not every 256, so data shifted by a power of two shows up
// as a mismatch: b[256] is 5, not 0.
std::vector<std::uint8_t> Bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

// A pipe whose read end becomes a ReaderSource; the test writes into the other end.
class ReaderSourceTest : public ::testing::Test {
 protected:
  ReaderSourceTest() {
    auto p = stream::OpenPipe();
    if (!p) {
      ADD_FAILURE() << "pipe failed: " << p.error().message();
      return;
    }
    src_ = std::make_unique<ReaderSource>(stream::NewFdStream(io_.get_executor(), p->read));
    w_ = p->write;
  }
  ~ReaderSourceTest() override {
    CloseWriter();
    src_->Close();
  }

  // Nothing drains the pipe until Next runs, so data must fit in the pipe's buffer. A failed
  // ASSERT leaves only Write; the calling test goes on.
  void Write(const std::vector<std::uint8_t>& data) {
#if defined(_WIN32)
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(w_, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    ASSERT_EQ(n, data.size());
#else
    ASSERT_EQ(::write(w_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
#endif
  }
  // Ends the stream for the reader. open_ turns a second call into a no-op, which the destructor
  // relies on after a test that has already closed the writer.
  void CloseWriter() {
    if (open_) stream::ClosePipe(w_);
    open_ = false;
  }
  // Folds the two layers into one. A Next that did not finish becomes an error with an identity of
  // its own, so it can't pass for ErrEOF or ErrCanceled.
  base::Result<Chunk> Next(const base::Context& ctx) {
    auto r = AwaitFor(io_, src_->Next(ctx));
    if (!r) return base::Error::New("Next did not finish");
    return *std::move(r);
  }

  // Declared first so that it is destroyed last: the stream inside src_ is built on its executor.
  asio::io_context io_;
  std::unique_ptr<ReaderSource> src_;
  stream::NativePipe w_{};
  bool open_ = true;
  base::Context ctx_;
};

// The lengths work only while kChunkBytes is above 2500 and below 5000. The first Next takes
// kChunkBytes; the second meets the end of the pipe with too few bytes and reports ErrEOF, not a
// short chunk.
TEST_F(ReaderSourceTest, DropsThePartialLastChunk) {
  auto data = Bytes(5000);
  Write(data);
  CloseWriter();
  auto chunk = Next(ctx_);
  ASSERT_TRUE(chunk) << chunk.error().message();
  EXPECT_EQ(*chunk, Chunk(data.begin(), data.begin() + kChunkBytes));
  auto end = Next(ctx_);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error() == base::ErrEOF()) << end.error().message();
}

TEST_F(ReaderSourceTest, EmptyStreamEndsAtOnce) {
  CloseWriter();
  auto end = Next(ctx_);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error() == base::ErrEOF()) << end.error().message();
}

TEST_F(ReaderSourceTest, CollectsAChunkFromSeveralReads) {
  auto data = Bytes(kChunkBytes);
  Write({data.begin(), data.begin() + 1000});
  // The first 1000 bytes are less than a chunk, so Next has to keep them and wait until the timer
  // writes the rest.
  asio::steady_timer later(io_, 20ms);
  later.async_wait([&](boost::system::error_code) { Write({data.begin() + 1000, data.end()}); });
  auto chunk = Next(ctx_);
  ASSERT_TRUE(chunk) << chunk.error().message();
  EXPECT_EQ(*chunk, data);
}

TEST_F(ReaderSourceTest, CancelledContextReadsNothing) {
  auto data = Bytes(kChunkBytes);
  Write(data);
  base::Context cancelled;
  cancelled.Cancel();
  auto r = Next(cancelled);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == base::ErrCanceled()) << r.error().message();

  // Exactly one chunk was written and the writer is still open. Had the cancelled call taken bytes
  // and lost them, this one would wait for more.
  auto chunk = Next(ctx_);
  ASSERT_TRUE(chunk) << chunk.error().message();
  EXPECT_EQ(*chunk, data) << "the cancelled call must not have read";
}

// Counts the reads asked of it; every one ends the stream.
class CountingStream final : public stream::ByteStream {
 public:
  explicit CountingStream(int& reads) : reads_(reads) {}
  asio::awaitable<base::Result<std::size_t>> ReadSome(const base::Context&,
                                                      std::span<std::uint8_t>) override {
    ++reads_;
    co_return base::ErrEOF();
  }
  base::Error Close() override { return {}; }

 private:
  // A reference, because the stream itself goes to the ReaderSource and the test keeps only the
  // counter.
  int& reads_;
};

// The pipe test can't tell a read that lost nothing from no read at all; here even one attempt
// would show in the counter.
TEST(ReaderSource, CancelledContextAsksNoRead) {
  asio::io_context io;
  int reads = 0;
  ReaderSource src(std::make_unique<CountingStream>(reads));
  base::Context ctx;
  ctx.Cancel();
  auto r = AwaitFor(io, src.Next(ctx));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error() == base::ErrCanceled()) << r->error().message();
  EXPECT_EQ(reads, 0);
}

// A silent stream (stdin with nobody typing, a stuck ffmpeg) must never hold up a stop.
TEST_F(ReaderSourceTest, EndingContextStopsAWaitingRead) {
  Write(Bytes(100));  // a partial chunk, then silence
  struct Case {
    const char* name;
    bool deadline;
    base::Error want;
  };
  const Case cases[] = {
      {"cancelled by a timer", false, base::ErrCanceled()},
      {"deadline", true, base::ErrDeadlineExceeded()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the timers start, which count their 50 ms from their own construction.
    auto t0 = std::chrono::steady_clock::now();
    // Each case ends a child of ctx_, not ctx_ itself, so the second still starts from a live
    // parent. Both share src_, whose 100 bytes can't fill a chunk in either round.
    base::Context ctx = c.deadline ? ctx_.WithTimeout(io_.get_executor(), 50ms) : ctx_.Child();
    asio::steady_timer cancel(io_, 50ms);
    // The lambda holds a copy, and cancelling it ends the context given to Next: copies share one
    // state.
    if (!c.deadline) cancel.async_wait([ctx](boost::system::error_code) { ctx.Cancel(); });
    auto r = AwaitFor(io_, src_->Next(ctx), 5s);
    ASSERT_TRUE(r) << "Next did not return after the context ended";
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error() == c.want) << r->error().message();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  }
}

TEST_F(ReaderSourceTest, CloseSucceeds) {
  // An Error tests true when it holds a failure, so false means success. The fixture's destructor
  // then closes the source once more.
  EXPECT_FALSE(src_->Close());
}

// Standard input runs in a child process of its own: descriptor 0 belongs to the test program.
#if !defined(_WIN32)
using support::InChild;
using support::PipeOnStdin;

TEST(ReaderSourceOnStdin, SilentStdinEndsWithTheContext) {
  InChild([]() -> std::string {
    int w = PipeOnStdin();
    (void)w;  // kept open and silent
    asio::io_context io;
    ReaderSource src(stream::NewStdinStream(io.get_executor()));
    base::Context ctx;
    asio::steady_timer timer(io, 50ms);
    timer.async_wait([ctx](boost::system::error_code) { ctx.Cancel(); });
    auto r = AwaitFor(io, src.Next(ctx), 5s);
    if (!r) return "Next did not return after the context ended";
    if (*r) return "Next returned a chunk";
    if (!(r->error() == base::ErrCanceled())) return "Next returned " + r->error().message();
    src.Close();
    return "";
  });
}

TEST(ReaderSourceOnStdin, RegularFileAndClosedStdin) {
  InChild([]() -> std::string {
    // mkstemp writes the real name over the X's, so the path has to be a writable array.
    char path[] = "/tmp/audio_stdin.XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    ::unlink(path);
    // One chunk and 10 bytes: the first Next returns the chunk, the second drops the 10 and
    // reports ErrEOF.
    std::string data(kChunkBytes + 10, 'a');
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      return "write failed";
    }
    ::lseek(fd, 0, SEEK_SET);
    ::dup2(fd, 0);
    ::close(fd);

    asio::io_context io;
    base::Context ctx;
    {
      // The scope destroys the source before descriptor 0 is closed and reused below.
      ReaderSource src(stream::NewStdinStream(io.get_executor()));
      auto chunk = AwaitFor(io, src.Next(ctx), 5s);
      if (!chunk || !*chunk) return "a regular file as stdin gave no chunk";
      auto end = AwaitFor(io, src.Next(ctx), 5s);
      if (!end || *end || !(end->error() == base::ErrEOF())) return "no EOF after the file";
    }

    ::close(0);
    {
      ReaderSource src(stream::NewStdinStream(io.get_executor()));
      // A free descriptor 0 would go to whatever is opened next, so creating the stream has to
      // fill it again, with something that reads as empty.
      if (::fcntl(0, F_GETFL) < 0) return "descriptor 0 was not reopened";
      auto end = AwaitFor(io, src.Next(ctx), 5s);
      if (!end || *end || !(end->error() == base::ErrEOF())) return "closed stdin is not empty";
    }
    return "";
  });
}

#else
// Descriptor 0 of a child made by fork (see tests/windows.cmake).
#endif

}  // namespace
}  // namespace audio
