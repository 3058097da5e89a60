#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "stream/byte_stream.hpp"

namespace audio {

// Raw PCM, signed 16-bit little-endian, mono, 16 kHz. The receiver owns each chunk.
using Chunk = std::vector<std::uint8_t>;

// 100 ms of audio.
inline constexpr std::size_t kChunkBytes = 3200;

// Where audio chunks come from.
class Source {
 public:
  virtual ~Source() = default;
  // The next chunk, or an error; the end of the stream is base::ErrEOF() itself, never wrapped.
  virtual boost::asio::awaitable<base::Result<Chunk>> Next(const base::Context& ctx) = 0;
  virtual base::Error Close() = 0;
};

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

// Chunks of 3200 bytes read from a byte stream; a partial last chunk is dropped.
class ReaderSource final : public Source {
 public:
  explicit ReaderSource(std::unique_ptr<stream::ByteStream> r);
  boost::asio::awaitable<base::Result<Chunk>> Next(const base::Context& ctx) override;
  base::Error Close() override;

 private:
  std::unique_ptr<stream::ByteStream> r_;
};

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

// The capture interface ffmpeg reads a microphone through.
enum class MicInput { kAVFoundation, kPulse, kAlsa };

// This computer's: AVFoundation on a Mac; on Linux PulseAudio (PipeWire serves it too) when its
// server can be reached ($PULSE_SERVER, or the socket under $XDG_RUNTIME_DIR), else ALSA.
MicInput DefaultMicInput();

// Starts ffmpeg capturing the audio device `device` ("default" when empty) of this computer's
// capture interface as raw s16le mono 16 kHz on its standard output. Closing the source kills and
// reaps ffmpeg.
base::Result<std::unique_ptr<ReaderSource>> OpenMic(const boost::asio::any_io_executor& ex,
                                                    const std::string& device);

// The 18 arguments given to ffmpeg for `device` ("default" when empty) under `input`, after the
// program name.
std::vector<std::string> MicArgs(const std::string& device, MicInput input = DefaultMicInput());

}  // namespace audio
