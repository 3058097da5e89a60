/*
 * Checks the stream over descriptor 0: that it reads, that it gives the descriptor's flags back on
 * Close or destruction, and that a ReaderSource on it ends on cancellation, end of file or a
 * closed stdin. Each test hands InChild a body that rearranges descriptor 0 in a forked child and
 * returns a message, which becomes the exit status the parent checks. A gtest assertion inside a
 * body would fail only the child's copy of the program, so bodies return strings.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "audio/source.hpp"
#include "run_co.hpp"

namespace audio {
namespace {

using namespace std::chrono_literals;
using audio_test::RunCo;

// Descriptor 0 belongs to the whole test program, so each case runs in a child process of its
// own. `body` returns an empty string on success, otherwise what went wrong.
void InChild(const std::function<std::string()>& body) {
  // Output still in stdio's buffers would be copied by fork and printed by both processes.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string failure = body();
    if (!failure.empty()) std::fprintf(stderr, "child: %s\n", failure.c_str());
    // _exit skips stdio's own flush, so it is done here. _exit also keeps the child from running
    // exit handlers or returning into gtest.
    std::fflush(nullptr);
    ::_exit(failure.empty() ? 0 : 1);
  }
  int status = 0;
  // A signal can interrupt the wait before the child ends; only that error is retried.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal stops the
  // check here.
  ASSERT_TRUE(WIFEXITED(status)) << "child died, status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's message above";
}

// Puts the read end of a new blocking pipe on descriptor 0; returns the write end.
int PipeOnStdin() {
  int p[2];
  if (::pipe(p) != 0) return -1;
  ::dup2(p[0], 0);
  ::close(p[0]);
  // Descriptor 0 is now the only read end; the stream ends once the caller closes p[1].
  return p[1];
}

base::Result<std::size_t> ReadSome(asio::io_context& io, ByteStream& s, const base::Context& ctx,
                                   std::span<std::uint8_t> buf) {
  auto r = RunCo(io, s.ReadSome(ctx, buf), 5s);
  if (!r) return base::Error::New("ReadSome did not finish");
  return *std::move(r);
}

TEST(StdinStream, ReadsAndRestoresTheFlagsOnClose) {
  InChild([]() -> std::string {
    int w = PipeOnStdin();
    if (::write(w, "abc", 3) != 3) return "write failed";
    // Taken before the stream exists, as the state Close must bring back. O_NONBLOCK belongs to
    // the open file description, so other processes sharing it would notice a flag left behind.
    const int flags = ::fcntl(0, F_GETFL);
    if (flags & O_NONBLOCK) return "the pipe starts non-blocking";

    asio::io_context io;
    auto s = NewStdinStream(io.get_executor());
    base::Context ctx;
    std::uint8_t buf[16];
    auto n = ReadSome(io, *s, ctx, buf);
    if (!n) return "read: " + n.error().message();
    if (*n != 3 || std::string(buf, buf + 3) != "abc") return "read the wrong bytes";
    // Shows that the read really changed the flags; without this the comparison after Close would
    // prove nothing.
    if (!(::fcntl(0, F_GETFL) & O_NONBLOCK)) return "the event loop did not set O_NONBLOCK";

    if (s->Close()) return "Close failed";
    if (::fcntl(0, F_GETFL) != flags) return "Close did not restore the flags";

    ::close(w);
    char c;
    // With abc consumed and the writer closed, an open pipe reads 0 bytes, while a closed
    // descriptor would give -1.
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
      // s is declared after io and so destroyed first, while its event loop still exists. Close is
      // not called, which leaves the restoring to the destructor.
      asio::io_context io;
      auto s = NewStdinStream(io.get_executor());
      base::Context ctx;
      std::uint8_t buf[4];
      if (auto n = ReadSome(io, *s, ctx, buf); !n) return "read: " + n.error().message();
    }
    if (::fcntl(0, F_GETFL) != flags) return "the destructor did not restore the flags";
    return "";
  });
}

TEST(StdinStream, SilentStdinEndsWithTheContext) {
  InChild([]() -> std::string {
    int w = PipeOnStdin();
    (void)w;  // kept open and silent
    asio::io_context io;
    ReaderSource src(NewStdinStream(io.get_executor()));
    base::Context ctx;
    // Nothing is ever written, so only this timer can end Next before the 5 s limit.
    asio::steady_timer timer(io, 50ms);
    timer.async_wait([ctx](boost::system::error_code) { ctx.Cancel(); });
    auto r = RunCo(io, src.Next(ctx), 5s);
    if (!r) return "Next did not return after the context ended";
    if (*r) return "Next returned a chunk";
    if (!(r->error() == base::ErrCanceled())) return "Next returned " + r->error().message();
    src.Close();
    return "";
  });
}

TEST(StdinStream, RegularFileAndClosedStdin) {
  InChild([]() -> std::string {
    char path[] = "/tmp/audio_stdin.XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    ::unlink(path);
    std::string data(kChunkBytes + 10, 'a');
    // The write leaves the file offset at the end, and dup2 shares that offset, so it has to go
    // back to 0 before the source reads.
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      return "write failed";
    }
    ::lseek(fd, 0, SEEK_SET);
    ::dup2(fd, 0);
    ::close(fd);

    asio::io_context io;
    base::Context ctx;
    {
      // On Linux epoll refuses regular files, so a redirected stdin can't be waited on the way a
      // pipe is.
      ReaderSource src(NewStdinStream(io.get_executor()));
      auto chunk = RunCo(io, src.Next(ctx), 5s);
      if (!chunk || !*chunk) return "a regular file as stdin gave no chunk";
      auto end = RunCo(io, src.Next(ctx), 5s);
      if (!end || *end || !(end->error() == base::ErrEOF())) return "no EOF after the file";
    }

    ::close(0);
    {
      ReaderSource src(NewStdinStream(io.get_executor()));
      if (::fcntl(0, F_GETFL) < 0) return "descriptor 0 was not reopened";
      // A stdin closed before the start counts as empty: ErrEOF, not an error about a bad
      // descriptor.
      auto end = RunCo(io, src.Next(ctx), 5s);
      if (!end || *end || !(end->error() == base::ErrEOF())) return "closed stdin is not empty";
    }
    return "";
  });
}

}  // namespace
}  // namespace audio
