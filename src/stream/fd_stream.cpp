/*
 * Wraps a native pipe end as a ByteStream read through the event loop, and makes pipes whose read
 * end fits that use. A caller takes both ends from OpenPipe, passes the read end to NewFdStream,
 * which owns it from then on, and keeps the write end until ClosePipe. The Windows and POSIX
 * halves differ in how a pipe is made and in which handle values count as none.
 */
#include "stream/fd_stream.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <atomic>
#include <string>

#include "base/posix.hpp"
#else
#include <unistd.h>

#include <cerrno>

#include "base/posix.hpp"
#endif

#include "stream/descriptor_read.hpp"

namespace stream {

namespace asio = boost::asio;

namespace {

class FdStream final : public ByteStream {
 public:
  FdStream(const asio::any_io_executor& ex, NativePipe fd) : pipe_(ex) {
    boost::system::error_code ec;
    pipe_.assign(fd, ec);
    // A failed assign leaves the handle with this constructor, so it is closed here to keep the
    // ownership promise, and each ReadSome then reports err_.
    if (ec) {
      ClosePipe(fd);
      err_ = base::FromCode(ec);
    }
  }

  asio::awaitable<base::Result<std::size_t>> ReadSome(const base::Context& ctx,
                                                      std::span<std::uint8_t> buf) override {
    if (err_) co_return err_;
    co_return co_await ReadDescriptor(pipe_, ctx, buf);
  }

  base::Error Close() override {
    if (!pipe_.is_open()) return {};
    boost::system::error_code ec;
    pipe_.close(ec);
    return ec ? base::FromCode(ec) : base::Error();
  }

 private:
  asio::readable_pipe pipe_;
  base::Error err_;
};

}  // namespace

std::unique_ptr<ByteStream> NewFdStream(const asio::any_io_executor& ex, NativePipe fd) {
  return std::make_unique<FdStream>(ex, fd);
}

#if defined(_WIN32)

base::Result<Pipe> OpenPipe() {
  // Anonymous pipes are never overlapped, and the event loop reads only overlapped handles: a
  // named pipe of this process's own, which only this computer can reach and nobody can open
  // before us, with an ordinary write end.
  static std::atomic<unsigned> counter{0};
  // The counter tells apart two calls within one tick: process 1234 at tick 5000 gives
  // bridge-1234-1-5000, then bridge-1234-2-5000.
  const std::wstring name = L"\\\\.\\pipe\\bridge-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(++counter) + L"-" +
                            std::to_wstring(::GetTickCount64());
  HANDLE r = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024,
      64 * 1024, 0, nullptr);
  if (r == INVALID_HANDLE_VALUE) return base::LastError();
  HANDLE w = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (w == INVALID_HANDLE_VALUE) {
    // Taken before CloseHandle, which may overwrite the thread's last error.
    base::Error err = base::LastError();
    ::CloseHandle(r);
    return err;
  }
  return Pipe{r, w};
}

void ClosePipe(NativePipe fd) {
  if (fd != nullptr && fd != INVALID_HANDLE_VALUE) ::CloseHandle(fd);
}

#else

base::Result<Pipe> OpenPipe() {
  int p[2];
  if (base::OpenPipe(p) != 0) return base::FromErrno(errno);
  return Pipe{p[0], p[1]};
}

void ClosePipe(NativePipe fd) {
  // Descriptor 0 is valid, so only negative values are skipped.
  if (fd >= 0) ::close(fd);
}

#endif

}  // namespace stream
