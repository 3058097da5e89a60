/*
 * Tests the reader that cuts a byte stream into records ending in CR LF and hands each to a
 * callback as an Update. The splitCRLF tests call the splitter directly; the rest run ReadUpdates
 * as a coroutine over a scripted stream that decides how the bytes fall into reads and how the
 * stream ends. ReadAll drives the event loop until the coroutine completes and returns the final
 * error with the updates delivered before it, so a test can check both. The last test drives the
 * loop itself, because it has to look at the reader while a callback is still waiting.
 */
#include "propresenter/updates.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sync.hpp"
#include "base/text.hpp"
#include "support/run_until.hpp"

namespace propresenter {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Update, outside the unnamed one. The limit of 100 is for data that can run to megabytes here.
void PrintTo(const Update& u, std::ostream* os) {
  *os << "{url " << base::Quote(u.url) << ", data " << base::QuoteN(u.data, 100) << "}";
}

namespace {

namespace asio = boost::asio;

// Hands out `pieces` one per read (a piece larger than the reader's buffer over several reads),
// then fails every further read with `end`.
class PieceStream : public stream::ByteStream {
 public:
  explicit PieceStream(std::vector<std::string> pieces, base::Error end = base::ErrEOF())
      : pieces_(std::move(pieces)), end_(std::move(end)) {}

  // Completes without suspending, so the reader runs on until something else makes it wait. An
  // empty piece gives one successful read of 0 bytes before the stream moves on; the empty stream
  // in DeliversRecords relies on this to try a read that brings nothing.
  asio::awaitable<base::Result<std::size_t>> ReadSome(const base::Context&,
                                                      std::span<std::uint8_t> buf) override {
    // Counted before the end is checked, so the failing read counts too.
    ++reads;
    if (next_ == pieces_.size()) co_return end_;
    std::string& p = pieces_[next_];
    const std::size_t n = std::min(p.size(), buf.size());
    std::memcpy(buf.data(), p.data(), n);
    p.erase(0, n);
    if (p.empty()) ++next_;
    co_return n;
  }
  base::Error Close() override { return {}; }

  int reads = 0;

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  base::Error end_;
};

// An err that is false means the stream ended normally. got keeps what was delivered before an
// error, so the two are checked together.
struct Outcome {
  bool finished = false;
  base::Error err;
  std::vector<Update> got;
};

// Runs ReadUpdates over `r` to its end, collecting what it delivers.
Outcome ReadAll(stream::ByteStream& r) {
  asio::io_context io;
  base::Context ctx;
  Outcome out;
  auto collect = [&out](Update u) -> asio::awaitable<void> {
    out.got.push_back(std::move(u));
    co_return;
  };
  // An exception from the coroutine is thrown again here, inside the event loop, so it comes out
  // of the call running the loop instead of being lost.
  asio::co_spawn(io, ReadUpdates(ctx, r, collect), [&out](std::exception_ptr e, base::Error err) {
    if (e) std::rethrow_exception(e);
    out.finished = true;
    out.err = std::move(err);
  });
  // ASSERT_TRUE works only in functions returning void, so a run that does not finish is recorded
  // as a failure and the partial outcome is still returned.
  EXPECT_TRUE(support::RunUntil(io, [&] { return out.finished; })) << "ReadUpdates did not finish";
  return out;
}

Outcome ReadAll(std::vector<std::string> pieces) {
  PieceStream r(std::move(pieces));
  return ReadAll(r);
}

std::string Repeat(char c, std::size_t n) {
  return std::string(n, c);
}

// A valid record of exactly `size` bytes, and the data it carries.
std::pair<std::string, std::string> RecordOfSize(std::size_t size) {
  // The 3 stands for the two quotes around the data and the closing brace. The head takes 20
  // bytes, so a size of 102400 gives 102377 x's. A size under 23 would wrap round, as the
  // subtraction is unsigned.
  const std::string head = R"({"url":"big","data":)";
  const std::string data = '"' + Repeat('x', size - head.size() - 3) + '"';
  return {head + data + "}", data};
}

TEST(SplitCRLF, FindsTheFirstRecord) {
  struct Case {
    std::string data;
    bool at_eof;
    std::size_t advance;
    std::optional<std::string> token;
  };
  // An empty token is a record of no bytes, while nullopt means there is no record yet, or none
  // left at the end. Only the two bytes CR LF end a record: a lone CR or LF stays in the token,
  // and "ab\r\r\n" loses just its last CR. At the end of the stream the rest is taken whole, even
  // a trailing CR.
  const Case cases[] = {
      {"", false, 0, std::nullopt},      {"", true, 0, std::nullopt},
      {"abc", false, 0, std::nullopt},   {"abc", true, 3, "abc"},
      {"abc\r\ndef", false, 5, "abc"},   {"abc\r\ndef", true, 5, "abc"},
      {"\r\n\r\n", false, 2, ""},        {"a\nb\rc\r\nd", false, 7, "a\nb\rc"},
      {"ab\r\r\n", false, 5, "ab\r"},    {"\n\r\n", false, 3, "\n"},
      {"abc\r", false, 0, std::nullopt}, {"abc\r", true, 4, "abc\r"},
      {"abc\n", true, 4, "abc\n"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.data) + (c.at_eof ? " at EOF" : ""));
    const SplitResult got = splitCRLF(c.data, c.at_eof);
    EXPECT_EQ(got.advance, c.advance);
    EXPECT_EQ(got.token, c.token);
  }
}

TEST(SplitCRLF, ResumesWhereTheLastSearchEnded) {
  // Without a CR LF the search reports how far it got, keeping a last CR that may start one.
  SplitResult got = splitCRLF("ab\r", false);
  EXPECT_EQ(got.advance, 0u);
  // The CR at index 2 is left out of the count, since the next read may bring its LF. Starting at
  // 3 would miss that pair.
  EXPECT_EQ(got.searched, 2u);
  got = splitCRLF("ab\r\ncd", false, got.searched);
  EXPECT_EQ(got.advance, 4u);
  EXPECT_EQ(got.token, "ab");
  // What lies before `from` is taken as searched already.
  got = splitCRLF("ab\r\ncd\r\n", false, 3);
  // Starting at 3 passes over the CR LF at index 2, so the one at 6 ends the record and the first
  // stays inside the token.
  EXPECT_EQ(got.advance, 8u);
  EXPECT_EQ(got.token, "ab\r\ncd");
  // A start beyond the end of the data is accepted, and the rest is still delivered at the end of
  // the stream.
  got = splitCRLF("ab", true, 5);
  EXPECT_EQ(got.advance, 2u);
  EXPECT_EQ(got.token, "ab");
}

TEST(ReadUpdates, DeliversRecords) {
  struct Case {
    std::string stream;
    std::vector<Update> want;
  };
  const Case cases[] = {
      {"", {}},
      {"{\"url\":\"status/slide\",\"data\":{\"current\":null}}\r\n",
       {{"status/slide", R"({"current":null})"}}},
      {"{\"url\":\"a\"}\r\n\r\n{\"url\":\"b\"}\r\n\r\n", {{"a", ""}, {"b", ""}}},
      {"{\"url\":\"a\"}\r\n{\"url\":\"b\"}", {{"a", ""}, {"b", ""}}},
      {"\r\n\r\n\r\n", {}},
      {" \t\r\n \n \r\n\u00a0\u2003\r\n", {}},
      {"null\r\n", {{"", ""}}},
      {" {\"url\":\"a\",\"data\":null} \r\n", {{"a", "null"}}},
      {"{\"url\":null,\"data\":7}\r\n", {{"", "7"}}},
      {"{\"seq\":3,\"url\":\"v1/status/layers\",\"other\":{\"url\":1}}\r\n",
       {{"v1/status/layers", ""}}},
      {"{\"data\": { \"b\" : [1, 2], \"a\" : \"x\" }}\r\n",
       {{"", R"({ "b" : [1, 2], "a" : "x" })"}}},
      // The data is the text as sent, whatever a decoder would make of it.
      {R"({"url":"status/slide","data":{"current":{"text":"A","uuid":"u1"},"meta":1e400}})"
       "\r\n",
       {{"status/slide", R"({"current":{"text":"A","uuid":"u1"},"meta":1e400})"}}},
      {R"({"data":[-1e309, 0e400,"}\"]{"],"url":"a","x":1e400})"
       "\r\n",
       {{"a", R"([-1e309, 0e400,"}\"]{"])"}}},
      {R"({"data":1,"d\u0061ta":"\ud800","url":"\ud83d"})"
       "\r\n",
       {{"\xEF\xBF\xBD", R"("\ud800")"}}},
      {R"({"url":"a\udc00b","data":{"k\\ud800":"\ud83d\ude4f"}})"
       "\r\n",
       {{"a\xEF\xBF\xBD"
         "b",
         R"({"k\\ud800":"\ud83d\ude4f"})"}}},
      {"{\"url\":\"a\xff\",\"data\":\"\xfe\"}\r\n", {{"a\xff", "\"\xfe\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.stream));
    const Outcome out = ReadAll({c.stream});
    EXPECT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(out.got, c.want);
  }
}

TEST(ReadUpdates, StopsAtTheFirstBadRecord) {
  struct Case {
    std::string record;
    std::string want_err;
  };
  // A bare LF does not separate records, so the first case is one record holding two objects.
  const Case cases[] = {
      {"{\"url\":\"b\"}\n{\"url\":\"c\"}",
       R"(bad update "{\"url\":\"b\"}\n{\"url\":\"c\"}": extra data)"},
      {"{\"url\":\"b\"", R"(bad update "{\"url\":\"b\"": incomplete JSON)"},
      {"{url:1}", R"(bad update "{url:1}": syntax error)"},
      {"[{\"url\":\"b\"}]", R"(bad update "[{\"url\":\"b\"}]": want an object, got array)"},
      {"\"status/slide\"", R"(bad update "\"status/slide\"": want an object, got string)"},
      {"42", R"(bad update "42": want an object, got number)"},
      {"{\"url\":5}", R"(bad update "{\"url\":5}": "url" is number, want a string)"},
      {"{\"url\":[\"a\"]}", R"(bad update "{\"url\":[\"a\"]}": "url" is array, want a string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    // The bad record sits between two good ones: the first must be delivered and the last must
    // not. The spaces and tab around it are missing from the expected message, which shows the
    // record is trimmed before it is quoted.
    const Outcome out = ReadAll({"{\"url\":\"a\"}\r\n  " + c.record + "\t\r\n{\"url\":\"d\"}\r\n"});
    EXPECT_EQ(out.err.message(), c.want_err);
    EXPECT_EQ(out.got, (std::vector<Update>{{"a", ""}}));
  }
}

TEST(ReadUpdates, QuotesTheFirst80CharactersOfABadRecord) {
  const std::string record = "{" + Repeat('x', 299);
  const Outcome out = ReadAll({record + "\r\n"});
  // The brace and 79 x's make the 80 characters, out of a record of 300. The cause holds the
  // parser's error without the quoted record.
  EXPECT_EQ(out.err.message(), "bad update \"{" + Repeat('x', 79) + "\": syntax error");
  EXPECT_EQ(out.err.cause().message(), "syntax error");
  EXPECT_TRUE(out.got.empty());
}

TEST(ReadUpdates, JoinsRecordsSplitAcrossReads) {
  const std::string stream = "{\"url\":\"a\",\"data\":1}\r\n\r\n{\"url\":\"b\"}\r\n{\"url\":\"c\"}";
  const std::vector<Update> want{{"a", "1"}, {"b", ""}, {"c", ""}};
  // Tries each split point, including those between a CR and its LF. The last record has no CR LF,
  // so it is delivered only because the stream ends.
  for (std::size_t i = 1; i < stream.size(); ++i) {
    SCOPED_TRACE("split at " + std::to_string(i) + ": " + base::Quote(stream.substr(0, i)));
    const Outcome out = ReadAll({stream.substr(0, i), stream.substr(i)});
    EXPECT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(out.got, want);
  }
  std::vector<std::string> bytes;
  for (char ch : stream) bytes.emplace_back(1, ch);
  const Outcome out = ReadAll(bytes);
  EXPECT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.got, want);
}

TEST(ReadUpdates, GrowsTheBufferForLongRecords) {
  struct Case {
    std::size_t size;
  };
  // 100 KiB outgrows the first buffer; 8 MiB less the CR LF is the longest record that fits.
  const Case cases[] = {{100 * 1024}, {8 * 1024 * 1024 - 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto [big, data] = RecordOfSize(c.size);
    ASSERT_EQ(big.size(), c.size);
    const std::string stream = "{\"url\":\"a\"}\r\n" + big + "\r\n{\"url\":\"b\"}\r\n";
    std::vector<std::string> pieces;
    // Pieces of 30000 bytes ignore the record boundaries: the first holds all of record a and the
    // start of the big one.
    for (std::size_t i = 0; i < stream.size(); i += 30000)
      pieces.push_back(stream.substr(i, 30000));
    const Outcome out = ReadAll(std::move(pieces));
    EXPECT_FALSE(out.err) << out.err.message();
    // Compared inside EXPECT_TRUE so that a failure prints the number of updates, not their
    // contents.
    EXPECT_TRUE(out.got == (std::vector<Update>{{"a", ""}, {"big", data}, {"b", ""}}))
        << "got " << out.got.size() << " updates";
  }
}

// Hands out `n` bytes of `fill` per read, then `tail`, and waits for the event loop before each
// read, as a socket does.
class TrickleStream : public stream::ByteStream {
 public:
  TrickleStream(std::size_t total, char fill, std::size_t n, std::string tail)
      : left_(total), fill_(fill), n_(n), tail_(std::move(tail)) {}

  asio::awaitable<base::Result<std::size_t>> ReadSome(const base::Context&,
                                                      std::span<std::uint8_t> buf) override {
    // Posting to the executor suspends the reader, so each read takes a turn of the event loop.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::size_t n = std::min({left_, n_, buf.size()});
    if (n > 0) {
      std::memset(buf.data(), fill_, n);
      left_ -= n;
      co_return n;
    }
    if (tail_.empty()) co_return base::ErrEOF();
    n = std::min(tail_.size(), buf.size());
    std::memcpy(buf.data(), tail_.data(), n);
    tail_.erase(0, n);
    co_return n;
  }
  base::Error Close() override { return {}; }

 private:
  std::size_t left_;
  char fill_;
  std::size_t n_;
  std::string tail_;
};

TEST(ReadUpdates, ReadsALongRecordInSmallPiecesInLinearTime) {
  // Nearly 8 MiB of CR bytes in the pieces of a typical TCP segment, then the LF that ends the
  // record: searching all of it again after every read would take minutes.
  TrickleStream r(8 * 1024 * 1024 - 1, '\r', 1460, "\n{\"url\":\"b\"}\r\n");
  const Outcome out = ReadAll(r);
  EXPECT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.got, (std::vector<Update>{{"b", ""}}));
}

TEST(ReadUpdates, FailsOnARecordOf8MiB) {
  std::vector<std::string> pieces{"{\"url\":\"a\"}\r\n"};
  // 128 pieces of 64 KiB make 8388608 spaces. A shorter blank record would be skipped, but here
  // the limit is reached before the CR LF arrives.
  for (int i = 0; i < 128; ++i) pieces.push_back(Repeat(' ', 64 * 1024));
  pieces.push_back("\r\n{\"url\":\"b\"}\r\n");
  const Outcome out = ReadAll(std::move(pieces));
  EXPECT_EQ(out.err.message(), "update record too long: no CR LF in 8388608 bytes");
  EXPECT_EQ(out.got, (std::vector<Update>{{"a", ""}}));
}

TEST(ReadUpdates, ReturnsTheReadErrorItself) {
  const base::Error reset = base::Error::New("connection reset by peer");
  PieceStream r({"{\"url\":\"a\"}\r\n{\"url\":\"b\"}"}, reset);
  const Outcome out = ReadAll(r);
  EXPECT_TRUE(out.err == reset) << out.err.message();
  // Record b is complete JSON but has no CR LF. A normal end of stream would deliver it; after a
  // read error it is dropped, as it may have been cut short.
  EXPECT_EQ(out.got, (std::vector<Update>{{"a", ""}}));
}

TEST(ReadUpdates, AwaitsEachCallbackBeforeGoingOn) {
  asio::io_context io;
  base::Context ctx;
  base::OneShot release(io.get_executor());
  // Records a and b share the first read, so holding back b shows that the reader waits between
  // records, not just between reads.
  PieceStream r({"{\"url\":\"a\"}\r\n{\"url\":\"b\"}\r\n", "{\"url\":\"c\"}\r\n"});
  // Each delivered url with the number of reads issued by then.
  std::vector<std::pair<std::string, int>> got;
  auto fn = [&](Update u) -> asio::awaitable<void> {
    got.emplace_back(u.url, r.reads);
    if (u.url == "a") co_await release.Wait();
  };
  bool finished = false;
  base::Error err;
  asio::co_spawn(io, ReadUpdates(ctx, r, fn), [&](std::exception_ptr e, base::Error result) {
    if (e) std::rethrow_exception(e);
    finished = true;
    err = std::move(result);
  });

  ASSERT_TRUE(support::RunUntil(io, [&] { return !got.empty(); }));
  // Runs whatever is ready. A reader that did not await the callback would deliver b or read again
  // here, and the next two checks would fail.
  io.poll();
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(r.reads, 1);

  release.Set();
  ASSERT_TRUE(support::RunUntil(io, [&] { return finished; }));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 1}, {"c", 2}}));
  // Two reads for the pieces and a third that meets the end of the stream.
  EXPECT_EQ(r.reads, 3);
}

}  // namespace
}  // namespace propresenter
