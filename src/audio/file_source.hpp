#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/source.hpp"
#include "base/duration.hpp"

namespace audio {

using Clock = std::chrono::steady_clock;

struct FileOptions {
  // Playback pace; 1 is real time. Zero or less plays at real time.
  double speed = 1;
  // At the end of the file, continue from `start`.
  bool loop = false;
  // Where to begin, as a time offset; cut down to whole 100 ms chunks.
  base::Duration start{0};
  // The pacing clock; empty means the steady clock.
  std::function<Clock::time_point()> now;
  // The wait; empty means base::Sleep.
  std::function<boost::asio::awaitable<base::Error>(const base::Context&, base::Duration)> sleep;
};

// A raw PCM file played at real-time pace: chunk n is due at begin + n × 100 ms / speed, where
// begin is the time of the first Next, so late wake-ups never add up to drift.
class FileSource final : public Source {
 public:
  boost::asio::awaitable<base::Result<Chunk>> Next(const base::Context& ctx) override;
  base::Error Close() override;
  bool live() const override { return false; }
  ~FileSource() override;

 private:
  friend base::Result<std::unique_ptr<FileSource>> OpenFile(const std::string&, FileOptions);
  FileSource(int fd, FileOptions opt, std::int64_t start);
  // Reads until `buf` is full or the file ends; returns the bytes read.
  base::Result<std::size_t> ReadFull(std::span<std::uint8_t> buf);

  int fd_;
  FileOptions opt_;
  std::optional<Clock::time_point> begin_;
  std::int64_t n_ = 0;
  std::int64_t start_;
};

// Opens `path` for reading and positions it at opt.start.
base::Result<std::unique_ptr<FileSource>> OpenFile(const std::string& path, FileOptions opt);

}  // namespace audio
