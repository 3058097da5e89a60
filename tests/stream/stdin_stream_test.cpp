#include <fcntl.h>
#include <unistd.h>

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
using support::InChild;
using support::PipeOnStdin;

base::Result<std::size_t> ReadSome(asio::io_context& io, ByteStream& s, const base::Context& ctx,
                                   std::span<std::uint8_t> buf) {
  auto r = AwaitFor(io, s.ReadSome(ctx, buf), 5s);
  if (!r) return base::Error::New("ReadSome did not finish");
  return *std::move(r);
}

TEST(StdinStream, ReadsAndRestoresTheFlagsOnClose) {
  InChild([]() -> std::string {
    int w = PipeOnStdin();
    if (::write(w, "abc", 3) != 3) return "write failed";
    const int flags = ::fcntl(0, F_GETFL);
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
      auto s = NewStdinStream(io.get_executor());
      base::Context ctx;
      std::uint8_t buf[4];
      if (auto n = ReadSome(io, *s, ctx, buf); !n) return "read: " + n.error().message();
    }
    if (::fcntl(0, F_GETFL) != flags) return "the destructor did not restore the flags";
    return "";
  });
}

}  // namespace
}  // namespace stream
