#include "stream/stdin_stream.hpp"

#if defined(_WIN32)

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/posix.hpp"

namespace stream {

namespace asio = boost::asio;

namespace {

// Standard input on Windows is a console, an anonymous pipe, a file, the null device or nothing,
// and the event loop can read none of them (anonymous pipes are never overlapped). A thread of its
// own reads it, one read for each request of the loop's, and hands the result over. A read under
// way when the stream closes cannot be taken back: that thread is left to end with the process,
// and nothing it reads afterwards is used.
class StdinStream final : public ByteStream {
 public:
  explicit StdinStream(const asio::any_io_executor& ex)
      : shared_(std::make_shared<Shared>(ex)), timer_(ex) {
    shared_->timer = &timer_;
    shared_->in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (shared_->in == nullptr || shared_->in == INVALID_HANDLE_VALUE) {
      at_end_ = true;  // no standard input at all: as the null device
      return;
    }
    auto* arg = new std::shared_ptr<Shared>(shared_);
    thread_ = ::CreateThread(nullptr, 0, &ReadInThread, arg, 0, nullptr);
    if (thread_ == nullptr) {
      delete arg;
      err_ = base::Error::Wrap("standard input: ", base::LastError());
    }
  }

  ~StdinStream() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(const base::Context& ctx,
                                                      std::span<std::uint8_t> buf) override {
    if (err_) co_return err_;
    if (!pending_.empty()) co_return Take(buf);
    if (at_end_ || closed_) co_return base::ErrEOF();
    if (ctx.Done()) co_return ctx.Err();
    {
      std::lock_guard lock(shared_->mu);
      if (!shared_->requested) {
        shared_->requested = true;
        shared_->want = std::max<std::size_t>(buf.size(), 1);
        shared_->wake_thread.notify_one();
      }
    }
    for (;;) {
      {
        std::lock_guard lock(shared_->mu);
        if (shared_->done) {
          shared_->done = false;
          shared_->requested = false;
          pending_ = std::move(shared_->data);
          const DWORD error = shared_->error;
          if (error == 0 && !pending_.empty()) break;
          at_end_ = true;
          if (error == 0 || error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
            co_return base::ErrEOF();
          }
          co_return base::FromCode(
              boost::system::error_code(static_cast<int>(error), boost::system::system_category()));
        }
      }
      if (ctx.Done()) co_return ctx.Err();
      // The read itself stays under way; its result is kept for the next call.
      base::Context::Hook hook = ctx.OnDone([this] { timer_.cancel(); });
      timer_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return Take(buf);
  }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    shared_->timer = nullptr;
    {
      std::lock_guard lock(shared_->mu);
      shared_->closed = true;
    }
    shared_->wake_thread.notify_all();
    if (thread_ != nullptr) {
      // Ends a read of a pipe or a console where Windows allows it; otherwise the thread stays
      // blocked until the process ends.
      ::CancelSynchronousIo(thread_);
      ::CloseHandle(thread_);
      thread_ = nullptr;
    }
    timer_.cancel();
    return {};
  }

 private:
  struct Shared {
    explicit Shared(const asio::any_io_executor& e) : ex(e) {}
    asio::any_io_executor ex;
    asio::steady_timer* timer = nullptr;  // the loop's side only; null once closed
    HANDLE in = nullptr;
    std::mutex mu;
    std::condition_variable wake_thread;
    bool closed = false;
    bool requested = false;  // a read is asked for or under way
    std::size_t want = 0;
    bool done = false;  // its result waits to be taken
    std::vector<std::uint8_t> data;
    DWORD error = 0;
  };

  static DWORD WINAPI ReadInThread(void* arg) {
    std::shared_ptr<Shared> sh = std::move(*static_cast<std::shared_ptr<Shared>*>(arg));
    delete static_cast<std::shared_ptr<Shared>*>(arg);
    for (;;) {
      std::size_t want;
      {
        std::unique_lock lock(sh->mu);
        sh->wake_thread.wait(lock, [&] { return sh->closed || (sh->requested && !sh->done); });
        if (sh->closed) return 0;
        want = sh->want;
      }
      std::vector<std::uint8_t> data(want);
      DWORD n = 0;
      DWORD error = 0;
      if (!::ReadFile(sh->in, data.data(), static_cast<DWORD>(want), &n, nullptr)) {
        error = ::GetLastError();
      }
      data.resize(n);
      std::lock_guard lock(sh->mu);
      if (sh->closed) return 0;
      sh->data = std::move(data);
      sh->error = error;
      sh->done = true;
      asio::post(sh->ex, [sh] {
        if (sh->timer != nullptr) sh->timer->cancel();
      });
      if (error != 0 || n == 0) return 0;
    }
  }

  std::size_t Take(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buf.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  std::shared_ptr<Shared> shared_;
  asio::steady_timer timer_;
  HANDLE thread_ = nullptr;
  std::vector<std::uint8_t> pending_;
  bool at_end_ = false;
  bool closed_ = false;
  base::Error err_;
};

}  // namespace

#else

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/readable_pipe.hpp>

#include "stream/descriptor_read.hpp"

namespace stream {

namespace asio = boost::asio;

namespace {

// Reads descriptor 0 through the event loop. The open file behind it is shared with the parent
// shell, and Asio switches it to non-blocking: the original status flags go back on Close, and the
// descriptor itself is released rather than closed.
class StdinStream final : public ByteStream {
 public:
  explicit StdinStream(const asio::any_io_executor& ex) : sd_(ex) {
    if (::fcntl(0, F_GETFL) < 0 && errno == EBADF) {
      // A closed descriptor 0 would be taken by the next open file or socket.
      int fd = ::open("/dev/null", O_RDONLY);
      if (fd > 0) {
        ::dup2(fd, 0);
        ::close(fd);
      }
    }
    flags_ = ::fcntl(0, F_GETFL);
    boost::system::error_code ec;
    sd_.assign(0, ec);
    if (ec) err_ = base::FromCode(ec);
  }

  ~StdinStream() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(const base::Context& ctx,
                                                      std::span<std::uint8_t> buf) override {
    if (err_) co_return err_;
    co_return co_await ReadDescriptor(sd_, ctx, buf);
  }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    if (sd_.is_open()) {
      boost::system::error_code ignored;
      sd_.cancel(ignored);
      sd_.release();
    }
    if (flags_ >= 0) ::fcntl(0, F_SETFL, flags_);
    return {};
  }

 private:
  asio::readable_pipe sd_;
  int flags_ = -1;
  bool closed_ = false;
  base::Error err_;
};

}  // namespace

#endif

std::unique_ptr<ByteStream> NewStdinStream(const asio::any_io_executor& ex) {
  return std::make_unique<StdinStream>(ex);
}

}  // namespace stream
