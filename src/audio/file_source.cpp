#include "audio/file_source.hpp"

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>

#include <fmt/format.h>

#include "base/posix.hpp"
#include "base/sync.hpp"

namespace audio {

namespace asio = boost::asio;

namespace {

constexpr auto kChunkTime = std::chrono::milliseconds(100);

#if defined(_WIN32)
// Binary, or Windows would turn CR LF into LF and stop at a Ctrl-Z in the samples; a UTF-8 name
// through the wide call.
int openForReading(const std::string& path) {
  return ::_wopen(base::Widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
std::int64_t seekTo(int fd, std::int64_t offset) {
  return ::_lseeki64(fd, offset, SEEK_SET);
}
#else
int openForReading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}
std::int64_t seekTo(int fd, std::int64_t offset) {
  return ::lseek(fd, offset, SEEK_SET);
}
#endif

// When chunk `n` is due, counted from the first Next: n × 100 ms / speed, truncated toward zero
// to whole nanoseconds. Clamped so that an absurdly slow speed cannot overflow.
base::Duration DueOffset(std::int64_t n, double speed) {
  double ns = static_cast<double>(n) * 100000000.0 / speed;
  constexpr double kMax = 9.0e18;
  if (ns >= kMax) return base::Duration(static_cast<std::int64_t>(kMax));
  return base::Duration(static_cast<std::int64_t>(ns));
}

}  // namespace

FileSource::FileSource(int fd, FileOptions opt, std::int64_t start)
    : fd_(fd), opt_(std::move(opt)), start_(start) {}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::size_t> FileSource::ReadFull(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd_, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

asio::awaitable<base::Result<Chunk>> FileSource::Next(const base::Context& ctx) {
  if (!begin_) begin_ = opt_.now();
  // Measured from the fixed begin, not from the last chunk, so late wake-ups never add up.
  base::Duration d =
      DueOffset(n_, opt_.speed) - std::chrono::duration_cast<base::Duration>(opt_.now() - *begin_);
  if (d > base::Duration::zero()) {
    if (base::Error err = co_await opt_.sleep(ctx, d)) co_return err;
  }

  Chunk chunk(kChunkBytes);
  auto got = ReadFull(chunk);
  if (!got) co_return got.error();
  if (*got < chunk.size()) {
    if (!opt_.loop) co_return base::ErrEOF();
    if (seekTo(fd_, start_) < 0) co_return base::FromErrno(errno);
    got = ReadFull(chunk);
    if (!got) co_return got.error();
    if (*got < chunk.size()) {
      co_return base::Error::Wrap("audio file shorter than one chunk: ",
                                  *got == 0 ? base::ErrEOF() : base::ErrUnexpectedEOF());
    }
  }
  ++n_;
  co_return chunk;
}

base::Error FileSource::Close() {
  if (fd_ < 0) return base::Error::New("close: file already closed");
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? base::Error() : base::FromErrno(errno);
}

base::Result<std::unique_ptr<FileSource>> OpenFile(const std::string& path, FileOptions opt) {
  int fd = openForReading(path);
  if (fd < 0) return base::Error::Wrap(fmt::format("open {}: ", path), base::FromErrno(errno));

  // Also catches NaN, which would poison every due time.
  if (!(opt.speed > 0)) opt.speed = 1;
  if (!opt.now) opt.now = [] { return Clock::now(); };
  if (!opt.sleep) opt.sleep = base::Sleep;

  std::int64_t start =
      static_cast<std::int64_t>(opt.start / kChunkTime) * static_cast<std::int64_t>(kChunkBytes);
  if (seekTo(fd, start) < 0) {
    int err = errno;
    ::close(fd);
    return base::Error::Wrap(fmt::format("seek {}: ", path), base::FromErrno(err));
  }
  return std::unique_ptr<FileSource>(new FileSource(fd, std::move(opt), start));
}

}  // namespace audio
