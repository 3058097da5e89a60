#include "audio/push_source.hpp"

namespace audio {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kPushCapacity = 20;
}  // namespace

PushSource::PushSource(const asio::any_io_executor& ex)
    : bell_(ex), queue_(kPushCapacity, &bell_) {}

void PushSource::Push(Chunk chunk) {
  queue_.TryPush(std::move(chunk));
}

asio::awaitable<base::Result<Chunk>> PushSource::Next(const base::Context& ctx) {
  for (;;) {
    // A run that has stopped takes nothing, so what is waiting goes to the next run.
    if (ctx.Done()) co_return ctx.Err();
    if (auto chunk = queue_.TryPop()) co_return std::move(*chunk);
    if (base::Error err = co_await bell_.Wait(ctx)) co_return err;
  }
}

}  // namespace audio
