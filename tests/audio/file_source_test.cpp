/*
 * Checks the audio file source: which bytes Next returns, when it returns them, and how it ends or
 * fails. Numbered builds files whose chunks tell their own position, the fixture writes them to a
 * temporary directory, and its Next runs one coroutine on io_ to the end. FakeTime stands behind
 * the source's clock and sleep, so schedules are compared exactly and without real waiting;
 * DefaultClockAndSleep uses the real ones. The sizes and offsets in the tables rest on chunks of
 * 3200 bytes for 100 ms of audio.
 */
#include <fcntl.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#else
#endif

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "audio/file_source.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"

namespace audio {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using base::Duration;
using support::AwaitFor;
using support::TempDir;

// A file of `size` bytes in which chunk k is filled with the byte k + 1, so every chunk read back
// tells where in the file it came from.
std::vector<std::uint8_t> Numbered(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  // Counting from 1 keeps audio chunks distinct from zero-filled memory. Byte 3199 still gets 1
  // and byte 3200 gets 2; the value would wrap after 255 chunks, far more than the tests write.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i / kChunkBytes + 1);
  return data;
}

// The chunk that Numbered puts in place k, counting from 1, so an expected sequence can be written
// as plain numbers.
Chunk Filled(int k) {
  return Chunk(kChunkBytes, static_cast<std::uint8_t>(k));
}

// A clock that moves only when the source sleeps; it records every wait asked for.
class FakeTime {
 public:
  static constexpr Clock::time_point kT0 = Clock::time_point(std::chrono::hours(1));

  // The clock and sleep callbacks capture this object, so it must outlive the source opened with
  // these options. The tests therefore declare a local FakeTime before the source.
  FileOptions Options(double speed = 1, bool loop = false, Duration start = {}) {
    FileOptions o;
    o.speed = speed;
    o.loop = loop;
    o.start = start;
    o.now = [this] { return now_; };
    o.sleep = [this](const base::Context&, Duration d) { return Sleep(d); };
    return o;
  }
  Duration Elapsed() const { return now_ - kT0; }

  std::vector<Duration> waits;
  // The wait with this index (counting from 0) wakes up this much late.
  std::map<std::size_t, Duration> late;
  // The next wait ends with this error instead, without time passing.
  base::Error fail_next;

 private:
  asio::awaitable<base::Error> Sleep(Duration d) {
    // Logged before the failure check, so a wait that fails is still listed in waits.
    waits.push_back(d);
    // The exchange clears fail_next, so one setting fails one wait.
    if (base::Error err = std::exchange(fail_next, {})) co_return err;
    // The wait just logged has index waits.size() - 1. Looking up an index that a test did not set
    // adds a zero entry to the map, which means waking on time.
    now_ += d + late[waits.size() - 1];
    co_return base::Error();
  }

  Clock::time_point now_ = kT0;
};

class FileSourceTest : public ::testing::Test {
 protected:
  // One Next, run to its end.
  base::Result<Chunk> Next(FileSource& src) {
    // A Next that does not finish in time becomes an ordinary error, so the test fails at its own
    // assertion instead of hanging.
    auto r = AwaitFor(io_, src.Next(ctx_));
    if (!r) return base::Error::New("Next did not finish");
    return *std::move(r);
  }

  // Returns null when opening fails, since a gtest ASSERT cannot be used in a function that
  // returns a value. Callers must check the pointer before they use it.
  std::unique_ptr<FileSource> Open(const std::vector<std::uint8_t>& data, FileOptions opt) {
    auto src = OpenFile(dir_.Write("sermon.raw", data), std::move(opt));
    EXPECT_TRUE(src) << src.error().message();
    return src ? std::move(*src) : nullptr;
  }

  TempDir dir_;
  asio::io_context io_;
  base::Context ctx_;
  FakeTime time_;
};

// A speed of zero, a negative one and NaN all pace like speed 1. At speed 3 the due times are
// 33333333, 66666666 and 100000000 ns after the first chunk, which is why the third wait is one
// nanosecond longer.
TEST_F(FileSourceTest, PacesChunksBySpeed) {
  struct Case {
    double speed;
    std::vector<Duration> want_waits;
  };
  const Case cases[] = {
      {1, {100ms, 100ms, 100ms}},
      {2, {50ms, 50ms, 50ms}},
      {0.5, {200ms, 200ms, 200ms}},
      {0, {100ms, 100ms, 100ms}},
      {-1, {100ms, 100ms, 100ms}},
      {std::nan(""), {100ms, 100ms, 100ms}},
      // Due times are truncated from begin, so the rounding never accumulates.
      {3, {33333333ns, 33333333ns, 33333334ns}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "speed " << c.speed);
    // A fresh clock for each case, so waits holds this case's sleeps alone.
    FakeTime time;
    auto src = Open(Numbered(4 * kChunkBytes), time.Options(c.speed));
    ASSERT_TRUE(src);
    auto first = Next(*src);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(time.waits.empty()) << "the first chunk must come at once";
    for (int k = 2; k <= 4; ++k) {
      auto chunk = Next(*src);
      ASSERT_TRUE(chunk) << chunk.error().message();
      EXPECT_EQ(*chunk, Filled(k));
    }
    EXPECT_EQ(time.waits, c.want_waits);
  }
}

// 10000 bytes are three chunks of 3200 and a rest of 400 that is not delivered. The chunks are due
// at 0, 100 and 200 ms, and the end at 300 ms.
TEST_F(FileSourceTest, DropsThePartialLastChunkAndEndsWithEOF) {
  auto src = Open(Numbered(10000), time_.Options());
  ASSERT_TRUE(src);
  for (int k = 1; k <= 3; ++k) {
    auto chunk = Next(*src);
    ASSERT_TRUE(chunk) << chunk.error().message();
    EXPECT_EQ(*chunk, Filled(k));
  }
  auto end = Next(*src);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error() == base::ErrEOF()) << end.error().message();
  EXPECT_EQ(time_.Elapsed(), 300ms) << "the end of file is due like a chunk";
}

// The loop returns to the start offset cut to whole chunks, not to the beginning of the file: 150
// ms skips one chunk, so each round is 2, 3. The wrap costs no time and the 400 bytes left over
// take no slot, so chunk i comes at i times 100 ms.
TEST_F(FileSourceTest, LoopContinuesFromStartOnSchedule) {
  struct Case {
    Duration start;
    std::vector<int> want_chunks;
  };
  const Case cases[] = {
      {0ms, {1, 2, 3, 1, 2, 3, 1}},
      {150ms, {2, 3, 2, 3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start.count() << "ns");
    FakeTime time;
    auto src = Open(Numbered(10000), time.Options(1, true, c.start));
    ASSERT_TRUE(src);
    for (std::size_t i = 0; i < c.want_chunks.size(); ++i) {
      auto chunk = Next(*src);
      ASSERT_TRUE(chunk) << chunk.error().message();
      EXPECT_EQ(*chunk, Filled(c.want_chunks[i])) << "chunk " << i;
      EXPECT_EQ(time.Elapsed(), 100ms * static_cast<int>(i)) << "chunk " << i;
    }
  }
}

// A loop that can never deliver a chunk must fail instead of rereading forever. 5000 bytes from
// 100 ms leave 1800, an unexpected EOF; 6400 bytes from 200 ms leave none, a plain EOF.
TEST_F(FileSourceTest, LoopFailsWhenLessThanOneChunkFollowsStart) {
  struct Case {
    const char* name;
    std::size_t size;
    Duration start;
    std::string want;
  };
  const Case cases[] = {
      {"partial chunk", 1000, 0ms, "audio file shorter than one chunk: unexpected EOF"},
      {"partial chunk after start", 5000, 100ms,
       "audio file shorter than one chunk: unexpected EOF"},
      {"empty file", 0, 0ms, "audio file shorter than one chunk: EOF"},
      {"start at the end", 6400, 200ms, "audio file shorter than one chunk: EOF"},
      {"start beyond the end", 6400, 1s, "audio file shorter than one chunk: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime time;
    auto src = Open(Numbered(c.size), time.Options(1, true, c.start));
    ASSERT_TRUE(src);
    auto r = Next(*src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // The colon matters: "unexpected EOF" also ends in "EOF", but not in ": EOF". Is looks for the
    // cause behind the added message text.
    EXPECT_TRUE(
        r.error().Is(c.want.ends_with(": EOF") ? base::ErrEOF() : base::ErrUnexpectedEOF()));
  }
}

// Without looping, a file too short for one chunk is no special error, just the end of the file at
// the first Next.
TEST_F(FileSourceTest, FileShorterThanOneChunkEndsAtOnceWithoutLoop) {
  auto src = Open(Numbered(1000), time_.Options());
  ASSERT_TRUE(src);
  auto r = Next(*src);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == base::ErrEOF()) << r.error().message();
}

// The cut goes toward zero, so -99 ms starts at the first chunk just as 99 ms does. 250 ms skips
// two chunks and 399 ms skips three.
TEST_F(FileSourceTest, StartIsCutToWholeChunks) {
  struct Case {
    Duration start;
    int want_first;
  };
  const Case cases[] = {
      {0ms, 1}, {99ms, 1}, {-99ms, 1}, {100ms, 2}, {150ms, 2}, {250ms, 3}, {399ms, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start.count() << "ns");
    auto src = Open(Numbered(4 * kChunkBytes), time_.Options(1, false, c.start));
    ASSERT_TRUE(src);
    auto chunk = Next(*src);
    ASSERT_TRUE(chunk) << chunk.error().message();
    EXPECT_EQ(*chunk, Filled(c.want_first));
  }
}

TEST_F(FileSourceTest, LongStartOffset) {
  // 12m30s is byte 24 000 000; a sparse file keeps the test small on disk.
  std::string path = dir_.Write("long.raw", std::vector<std::uint8_t>{});
  std::filesystem::resize_file(path, 24000000);
  {
    // Append mode puts the marker right at byte 24000000, behind the hole. The block closes the
    // stream, which flushes the marker before the source reads the file.
    std::ofstream f(path, std::ios::binary | std::ios::app);
    Chunk marker = Filled(7);
    f.write(reinterpret_cast<const char*>(marker.data()), marker.size());
  }
  // 750 s at 32000 bytes a second is byte 24000000; the extra 50 ms is half a chunk and is cut
  // away, so the first chunk is exactly the marker.
  auto src = OpenFile(path, time_.Options(1, false, 12min + 30s + 50ms));
  ASSERT_TRUE(src) << src.error().message();
  auto chunk = Next(**src);
  ASSERT_TRUE(chunk) << chunk.error().message();
  EXPECT_EQ(*chunk, Filled(7));
}

#if defined(_WIN32)
// The C runtime's descriptors have no listing; a descriptor left open would be the lowest free
// one, so the next open would get another.
std::size_t OpenDescriptors() {
  const int fd = ::_open("NUL", _O_RDONLY);
  if (fd >= 0) ::_close(fd);
  return static_cast<std::size_t>(fd);
}
#else
// The listing may include the descriptor that reading the directory itself takes, so compare two
// results with each other and do not rely on the number alone.
std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/dev/fd"),
                                                std::filesystem::directory_iterator()));
}
#endif

// -100 ms is one whole chunk before the file's beginning, so it is not cut to zero and the seek
// fails with EINVAL. By then the file is already open, hence the descriptor count before and
// after.
TEST_F(FileSourceTest, NegativeStartFailsAndClosesTheFile) {
  std::string path = dir_.Write("sermon.raw", Numbered(4 * kChunkBytes));
  std::size_t before = OpenDescriptors();
  auto src = OpenFile(path, time_.Options(1, false, -100ms));
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().message(), "seek " + path + ": " + std::strerror(EINVAL));
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(FileSourceTest, MissingFileFails) {
  std::string path = dir_.path() + "/missing.raw";
  auto src = OpenFile(path, time_.Options());
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().message(), "open " + path + ": " + std::strerror(ENOENT));
}

// A canceled wait must lose neither the chunk nor its due time. No time passes in the failed wait,
// so the retry asks for the same 100 ms and then returns chunk 2.
TEST_F(FileSourceTest, FailedWaitKeepsTheChunkThatWasDue) {
  auto src = Open(Numbered(4 * kChunkBytes), time_.Options());
  ASSERT_TRUE(src);
  ASSERT_TRUE(Next(*src));

  // Set after the first Next, because the first chunk comes without a wait that could fail.
  time_.fail_next = base::ErrCanceled();
  auto r = Next(*src);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == base::ErrCanceled()) << r.error().message();

  auto chunk = Next(*src);
  ASSERT_TRUE(chunk) << chunk.error().message();
  EXPECT_EQ(*chunk, Filled(2));
  EXPECT_EQ(time_.waits, (std::vector<Duration>{100ms, 100ms}));
}

// Due times count from the first chunk, not from the last wake-up. Waking at 130 ms leaves 70 ms
// to the chunk due at 200. Waking at 350 ms finds the chunks due at 200 and 300 overdue, so they
// come at once, and 50 ms remain to the one due at 400.
TEST_F(FileSourceTest, LateWakeUpsDoNotDrift) {
  struct Case {
    const char* name;
    Duration late;
    std::vector<Duration> want_waits;
    std::vector<Duration> want_times;
  };
  const Case cases[] = {
      {"late by 30ms", 30ms, {100ms, 70ms, 100ms, 100ms}, {0ms, 130ms, 200ms, 300ms, 400ms}},
      // Fallen behind: chunks come back to back until the schedule is met again.
      {"late by 250ms", 250ms, {100ms, 50ms}, {0ms, 350ms, 350ms, 350ms, 400ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime time;
    // Wait 0 is the one before the second chunk.
    time.late[0] = c.late;
    auto src = Open(Numbered(5 * kChunkBytes), time.Options());
    ASSERT_TRUE(src);
    std::vector<Duration> times;
    for (int k = 1; k <= 5; ++k) {
      auto chunk = Next(*src);
      ASSERT_TRUE(chunk) << chunk.error().message();
      EXPECT_EQ(*chunk, Filled(k));
      times.push_back(time.Elapsed());
    }
    EXPECT_EQ(time.waits, c.want_waits);
    EXPECT_EQ(times, c.want_times);
  }
}

TEST_F(FileSourceTest, DefaultClockAndSleep) {
  std::string path = dir_.Write("sermon.raw", Numbered(4 * kChunkBytes));
  {
    FileOptions opt;
    opt.speed = 20;  // 5 ms apart
    auto src = OpenFile(path, opt);
    ASSERT_TRUE(src) << src.error().message();
    auto t0 = Clock::now();
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(Next(**src));
    // Three chunks have two gaps of 5 ms. There is no upper bound, since a busy machine may wake
    // the test late.
    EXPECT_GE(Clock::now() - t0, 10ms);
  }
  {
    auto src = OpenFile(path, FileOptions{});
    ASSERT_TRUE(src) << src.error().message();
    ASSERT_TRUE(Next(**src));
    // The next chunk is due 100 ms after the first; canceling the context ends that Next with an
    // error instead.
    ctx_.Cancel();
    auto r = Next(**src);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == base::ErrCanceled()) << r.error().message();
  }
}

TEST_F(FileSourceTest, CloseClosesTheFile) {
  std::string path = dir_.Write("sermon.raw", Numbered(kChunkBytes));
  std::size_t before = OpenDescriptors();
  auto src = OpenFile(path, time_.Options());
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_EQ(OpenDescriptors(), before + 1);
  // An empty error means success. The source object still exists when the descriptors are counted
  // again, so it is Close that freed the file, not the destructor.
  EXPECT_FALSE((*src)->Close());
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace audio
