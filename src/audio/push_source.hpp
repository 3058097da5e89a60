#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "audio/source.hpp"
#include "base/sync.hpp"

namespace audio {

// Chunks handed over by another part of the program, kept in a queue of 20 (2 s). It never ends
// and Close does nothing: one PushSource serves one run after another.
class PushSource final : public Source {
 public:
  explicit PushSource(const boost::asio::any_io_executor& ex);
  // Offers `chunk` without waiting; dropped when 20 chunks are already waiting.
  void Push(Chunk chunk);
  boost::asio::awaitable<base::Result<Chunk>> Next(const base::Context& ctx) override;
  base::Error Close() override { return {}; }

 private:
  base::Doorbell bell_;
  base::Queue<Chunk> queue_;
};

}  // namespace audio
