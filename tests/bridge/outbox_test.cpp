#include "bridge/outbox.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/server.hpp"

namespace {

using namespace std::chrono_literals;
using bridge::Outbox;

const Outbox::Clock::time_point kT0{};
const base::SysTime kW0{std::chrono::seconds(1'800'000'000)};

Outbox::Now At(std::chrono::milliseconds d) {
  return {kT0 + d, kW0 + d};
}

std::string Since(base::Duration d) {
  return base::FormatDuration(d);
}

// An action as the tables spell it; times count from the start of the table.
std::string Describe(const Outbox::Action& a) {
  if (auto* w = std::get_if<Outbox::WriteSlide>(&a)) return "slide " + w->slide->id;
  if (auto* e = std::get_if<Outbox::WriteEnd>(&a)) {
    return "service_ended at " + Since(e->end.at - kW0);
  }
  if (auto* w = std::get_if<Outbox::WaitWritable>(&a)) {
    return "wait writable until " + Since(w->deadline - kT0);
  }
  if (auto* c = std::get_if<Outbox::WriteChunk>(&a)) return fmt::format("chunk {}", c->chunk[0]);
  if (auto* c = std::get_if<Outbox::Close>(&a)) {
    std::string s = fmt::format("close {} {}", c->code, c->reason);
    if (c->end_first) s += " after service_ended at " + Since(c->end_first->at - kW0);
    return s + ": " + c->why.message();
  }
  if (auto* f = std::get_if<Outbox::Fail>(&a)) return "fail: " + f->why.message();
  if (auto until = std::get<Outbox::Sleep>(a).until) return "sleep until " + Since(*until - kT0);
  return "sleep";
}

bool IsWrite(const Outbox::Action& a) {
  return std::holds_alternative<Outbox::WriteSlide>(a) ||
         std::holds_alternative<Outbox::WriteEnd>(a) ||
         std::holds_alternative<Outbox::WriteChunk>(a);
}

std::shared_ptr<const events::Slide> Slide(const std::string& id) {
  if (id.empty()) return nullptr;
  return std::make_shared<const events::Slide>(events::Slide{.id = id});
}

// Asks what to do, carrying out writes as if they succeeded, until the outbox says to wait or the
// connection ends.
std::vector<std::string> Drain(Outbox& box, const Outbox::Facts& facts, Outbox::Now now) {
  std::vector<std::string> got;
  for (int i = 0; i < 100; ++i) {
    Outbox::Action a = box.Next(facts, now);
    got.push_back(Describe(a));
    if (!IsWrite(a)) break;
  }
  return got;
}

// One step of a table: at `at`, something happens. Producers and the connection's news only
// change what the outbox will find; a connection's start and the end of a wait (the doorbell
// rang, or the link answered) ask it what to do, and `want` is what it said.
struct Step {
  std::chrono::milliseconds at;
  enum Event {
    kSlide,          // a slide is offered: `arg` its id
    kEnd,            // an end of service is offered
    kChunk,          // a chunk is offered: `arg` its first byte
    kBegin,          // a connection opens with `arg` on screen ("" for none)
    kRung,           // the doorbell ended a sleep
    kWritable,       // the link can take a chunk
    kNotWritable,    // the wait for the link ended without it
    kLost,           // the reader: the connection was lost
    kClosedInOrder,  // the reader: the server closed in order
    kTooBig,         // the reader: a message over the limit
    kShutdown,       // the reader: the server asked to stop
    kStop,           // the run is stopping
    kUnacked,        // the loop woke and read `arg` bytes not yet acknowledged
    kFlight,         // the loop woke and read "written unacked srtt-in-ms" in `arg`
    kEnded,          // the connection has ended ("answered": our close was answered)
  };
  Event event;
  std::string arg;
  std::vector<std::string> want;
};

void RunSteps(Outbox::Settings settings, const std::vector<Step>& steps) {
  Outbox box(settings, nullptr);
  Outbox::Facts facts;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + Since(s.at));
    const Outbox::Now now = At(s.at);
    bool ask = true;
    switch (s.event) {
      case Step::kSlide:
        EXPECT_TRUE(box.OfferSlide(Slide(s.arg)));
        ask = false;
        break;
      case Step::kEnd:
        EXPECT_TRUE(box.OfferEnd());
        ask = false;
        break;
      case Step::kChunk:
        EXPECT_TRUE(
            box.OfferChunk(audio::Chunk(3200, static_cast<std::uint8_t>(std::stoi(s.arg)))));
        ask = false;
        break;
      case Step::kBegin:
        box.Begin(Slide(s.arg));
        break;
      case Step::kRung:
        break;
      case Step::kWritable:
      case Step::kNotWritable:
        box.Writable(s.event == Step::kWritable);
        break;
      case Step::kLost:
        facts.reader = Outbox::Reader::kLost;
        ask = false;
        break;
      case Step::kClosedInOrder:
        facts.reader = Outbox::Reader::kClosedInOrder;
        ask = false;
        break;
      case Step::kTooBig:
        facts.reader = Outbox::Reader::kTooBig;
        ask = false;
        break;
      case Step::kShutdown:
        facts.reader = Outbox::Reader::kShutdown;
        ask = false;
        break;
      case Step::kStop:
        facts.stopped = base::ErrCanceled();
        ask = false;
        break;
      case Step::kUnacked:
        EXPECT_TRUE(box.awaiting_ack());
        facts.unacked = std::stoul(s.arg);
        break;
      case Step::kFlight: {
        std::istringstream in(s.arg);
        std::uint64_t written = 0;
        std::size_t unacked = 0;
        int srtt_ms = 0;
        in >> written >> unacked >> srtt_ms;
        facts.written = written;
        facts.unacked = unacked;
        facts.srtt = std::chrono::milliseconds(srtt_ms);
        break;
      }
      case Step::kEnded:
        box.Ended(s.arg == "answered");
        EXPECT_FALSE(box.connected());
        facts.reader = Outbox::Reader::kReading;
        ask = false;
        break;
    }
    EXPECT_EQ(ask ? Drain(box, facts, now) : std::vector<std::string>{}, s.want);
    facts.unacked.reset();
    facts.written.reset();
  }
}

// What is taken first when several things are waiting: the server's shutdown, the run's stop,
// the reader's end; then slides, the end of service, audio.
TEST(Outbox, ChoosesInAFixedOrder) {
  using R = Outbox::Reader;
  struct Row {
    std::string name;
    std::string waiting;  // what the queues hold: 's' a slide, 'e' an end of service, 'a' audio
    R reader = R::kReading;
    bool stop = false;
    bool end_on_exit = false;
    std::string want;
  };
  const std::vector<Row> rows = {
      {.name = "nothing", .want = "sleep"},
      {.name = "audio", .waiting = "a", .want = "wait writable until 6s"},
      {.name = "the end of service before audio", .waiting = "ea", .want = "service_ended at 1s"},
      {.name = "slides before everything", .waiting = "sea", .want = "slide s"},
      {.name = "the reader's end before the work",
       .waiting = "sea",
       .reader = R::kLost,
       .want = "fail: connection closed"},
      {.name = "a server's orderly close",
       .reader = R::kClosedInOrder,
       .want = "fail: connection closed"},
      {.name = "a message too big",
       .waiting = "s",
       .reader = R::kTooBig,
       .want = "close 1009 read limited at 32769 bytes: connection closed"},
      {.name = "a stop before the reader's end",
       .waiting = "sa",
       .reader = R::kLost,
       .stop = true,
       .want = "close 1000 bridge stopping: context canceled"},
      {.name = "a stop with an end of service signalled",
       .waiting = "sea",
       .stop = true,
       .want = "close 1000 bridge stopping after service_ended at 1s: context canceled"},
      {.name = "a stop with the end of service on exit",
       .waiting = "sea",
       .stop = true,
       .end_on_exit = true,
       .want = "close 1000 bridge stopping after service_ended at 1s: context canceled"},
      {.name = "a shutdown before a stop",
       .waiting = "sea",
       .reader = R::kShutdown,
       .stop = true,
       .end_on_exit = true,
       .want = "close 1000 stopped by server: stopped by server"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Outbox box({.end_on_exit = r.end_on_exit}, nullptr);
    box.Begin(nullptr);
    if (r.waiting.find('s') != std::string::npos) box.OfferSlide(Slide("s"));
    if (r.waiting.find('e') != std::string::npos) box.OfferEnd();
    if (r.waiting.find('a') != std::string::npos) box.OfferChunk(audio::Chunk(3200, 1));
    Outbox::Facts facts{.reader = r.reader};
    if (r.stop) facts.stopped = base::ErrCanceled();
    const Outbox::Action a = box.Next(facts, At(1s));
    EXPECT_EQ(Describe(a), r.want);
    // The connection ends for the reason the run knows it by.
    if (auto* c = std::get_if<Outbox::Close>(&a)) {
      EXPECT_EQ(c->why, r.reader == R::kShutdown ? bridge::ErrStopped()
                        : r.stop                 ? base::ErrCanceled()
                                                 : c->why);
    }
  }
}

// A connection starts with the slide on screen, not the ones that waited; audio and an end of
// service that waited go out after it.
TEST(Outbox, AConnectionStartsWithTheSlideOnScreen) {
  RunSteps({}, {
                   {0ms, Step::kSlide, "s1", {}},
                   {0ms, Step::kSlide, "s2", {}},
                   {0ms, Step::kEnd, "", {}},
                   {0ms, Step::kChunk, "1", {}},
                   {100ms,
                    Step::kBegin,
                    "s2",
                    {"slide s2", "service_ended at 100ms", "wait writable until 350ms"}},
                   {200ms, Step::kWritable, "", {"chunk 1", "sleep until 450ms"}},
                   {300ms, Step::kUnacked, "0", {"sleep"}},
                   {400ms, Step::kLost, "", {}},
                   {400ms, Step::kRung, "", {"fail: connection closed"}},
                   {400ms, Step::kEnded, "", {}},
                   {1000ms, Step::kBegin, "s2", {"slide s2", "sleep"}},
               });
}

// Audio waits for the link, but other work does not wait behind it and does not restart the
// wait; a link that takes nothing for the write limit fails the connection as a write would.
TEST(Outbox, AudioWaitsForTheLinkButNotForEver) {
  RunSteps({},
           {
               {0ms, Step::kBegin, "", {"sleep"}},
               {0ms, Step::kChunk, "1", {}},
               {0ms, Step::kRung, "", {"wait writable until 5s"}},
               {1000ms, Step::kSlide, "s1", {}},
               {1000ms, Step::kNotWritable, "", {"slide s1", "wait writable until 5s"}},
               {2000ms, Step::kWritable, "", {"chunk 1", "sleep"}},
               {3000ms, Step::kChunk, "2", {}},
               {3000ms, Step::kRung, "", {"wait writable until 8s"}},
               {7999ms, Step::kNotWritable, "", {"wait writable until 8s"}},
               {8000ms, Step::kNotWritable, "", {"fail: write: timed out after 5s"}},
               {8000ms, Step::kEnded, "", {}},
               // The next connection waits afresh.
               {9000ms, Step::kBegin, "", {"wait writable until 14s"}},
               // A stop or a shutdown ends the wait and is taken before the audio.
               {10000ms, Step::kStop, "", {}},
               {10000ms, Step::kNotWritable, "", {"close 1000 bridge stopping: context canceled"}},
           });
  RunSteps({},
           {
               {0ms, Step::kBegin, "", {"sleep"}},
               {0ms, Step::kChunk, "1", {}},
               {0ms, Step::kRung, "", {"wait writable until 5s"}},
               {10ms, Step::kShutdown, "", {}},
               {10ms, Step::kNotWritable, "", {"close 1000 stopped by server: stopped by server"}},
           });
}

// Audio goes only while less than the budget is in flight, read again soon since acknowledgements
// wake nothing; slides do not wait for it. Audio that waits gives up when nothing at all was
// acknowledged for the write limit.
TEST(Outbox, AudioKeepsWithinTheBudget) {
  RunSteps({.audio_budget = true},
           {
               {0ms, Step::kBegin, "", {"sleep"}},
               {0ms, Step::kChunk, "1", {}},
               {0ms, Step::kChunk, "2", {}},
               {0ms, Step::kChunk, "3", {}},
               {0ms, Step::kFlight, "0 0 100", {"wait writable until 5s"}},
               {0ms, Step::kWritable, "", {"chunk 1", "wait writable until 5s"}},
               // One chunk in flight, and no rate measured yet: the budget is full.
               {100ms, Step::kFlight, "3208 3208 100", {"sleep until 125ms"}},
               {110ms, Step::kSlide, "s1", {}},
               {110ms, Step::kRung, "", {"slide s1", "sleep until 135ms"}},
               {200ms, Step::kFlight, "3400 0 100", {"wait writable until 5.2s"}},
               {300ms, Step::kWritable, "", {"chunk 2", "wait writable until 5.3s"}},
               {400ms, Step::kFlight, "6608 3208 100", {"sleep until 425ms"}},
               {5200ms, Step::kFlight, "6608 3208 100", {"sleep until 5.225s"}},
               {5300ms, Step::kFlight, "6608 3208 100", {"fail: write: timed out after 5s"}},
           });
  // Without the budget, only the link's writability holds audio back.
  RunSteps({}, {
                   {0ms, Step::kBegin, "", {"sleep"}},
                   {0ms, Step::kChunk, "1", {}},
                   {0ms, Step::kChunk, "2", {}},
                   {0ms, Step::kFlight, "0 0 100", {"wait writable until 5s"}},
                   {0ms, Step::kWritable, "", {"chunk 1", "wait writable until 5s"}},
                   {100ms, Step::kFlight, "3208 3208 100", {"wait writable until 5s"}},
                   {200ms, Step::kWritable, "", {"chunk 2", "sleep"}},
               });
}

// An end of service counts as delivered once the server's TCP has acknowledged every byte up to
// it, or the server has answered our close, which it does only after reading all before it. Until
// then a connection that ends, for any reason, owes it to the next one, unchanged, after the slide
// on screen.
TEST(Outbox, AnEndOfServiceIsOwedUntilAcknowledged) {
  using R = Outbox::Reader;
  using Names = std::vector<std::string>;
  struct Row {
    std::string name;
    std::optional<std::size_t> unacked;  // read after the write, while the connection lived
    R reader;                            // how the connection ends
    bool answered;                       // the server answered our close
    bool want_again;
  };
  const std::vector<Row> rows = {
      {"lost before a reading", std::nullopt, R::kLost, false, true},
      {"lost with bytes unacknowledged", 120, R::kLost, false, true},
      {"acknowledged, then lost", 0, R::kLost, false, false},
      {"closed in order by the server, unacknowledged", 80, R::kClosedInOrder, false, true},
      {"acknowledged, then closed in order by the server", 0, R::kClosedInOrder, false, false},
      {"a message too big, our close answered", 80, R::kTooBig, true, false},
      {"a message too big, our close not answered", 80, R::kTooBig, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Outbox box({}, nullptr);
    box.Begin(Slide("s1"));
    EXPECT_EQ(Drain(box, {}, At(0ms)), (Names{"slide s1", "sleep"}));
    EXPECT_FALSE(box.awaiting_ack());
    EXPECT_TRUE(box.OfferEnd());
    EXPECT_EQ(Drain(box, {}, At(0ms)), (Names{"service_ended at 0s", "sleep until 250ms"}));
    EXPECT_EQ(Drain(box, {.unacked = r.unacked}, At(250ms)),
              Names{r.unacked == 0 ? "sleep" : "sleep until 500ms"});
    const Outbox::Action last = box.Next({.reader = r.reader}, At(300ms));
    EXPECT_TRUE(std::holds_alternative<Outbox::Close>(last) ||
                std::holds_alternative<Outbox::Fail>(last))
        << Describe(last);
    box.Ended(r.answered);
    EXPECT_EQ(box.owes_end(), r.want_again);
    box.Begin(Slide("s2"));
    const Names want_again{"slide s2", "service_ended at 0s", "sleep until 1.25s"};
    const Names want_not{"slide s2", "sleep"};
    EXPECT_EQ(Drain(box, {}, At(1s)), r.want_again ? want_again : want_not);
  }
}

// One end of service is written at most four times in all, each copy with the first one's time,
// so a server that takes down every connection carrying it does not get it for ever. Until a zero
// reading the acknowledgements are read at least every 250 ms.
TEST(Outbox, AnEndOfServiceGoesAtMostFourTimes) {
  RunSteps({}, {
                   {0ms, Step::kBegin, "", {"sleep"}},
                   {0ms, Step::kEnd, "", {}},
                   {0ms, Step::kRung, "", {"service_ended at 0s", "sleep until 250ms"}},
                   {250ms, Step::kUnacked, "70", {"sleep until 500ms"}},
                   {300ms, Step::kLost, "", {}},
                   {300ms, Step::kEnded, "", {}},
                   {1000ms, Step::kBegin, "", {"service_ended at 0s", "sleep until 1.25s"}},
                   {1100ms, Step::kEnded, "", {}},
                   {2000ms, Step::kBegin, "", {"service_ended at 0s", "sleep until 2.25s"}},
                   {2100ms, Step::kEnded, "", {}},
                   {4000ms, Step::kBegin, "", {"service_ended at 0s", "sleep until 4.25s"}},
                   {4100ms, Step::kEnded, "", {}},
                   {8000ms, Step::kBegin, "", {"sleep"}},
                   // A later end is an end of its own.
                   {9000ms, Step::kEnd, "", {}},
                   {9000ms, Step::kRung, "", {"service_ended at 9s", "sleep until 9.25s"}},
                   {9100ms, Step::kUnacked, "0", {"sleep"}},
                   {9200ms, Step::kEnded, "", {}},
                   {10000ms, Step::kBegin, "", {"sleep"}},
               });
}

// A stop owes the server an end of service when one was signalled and is not known to have
// arrived, and always with end_on_exit; it goes before the close, or on a connection made after
// the stop (without the slide on screen). One still in flight on the connection is not written
// again: the server's answer to the close proves it.
TEST(Outbox, AStopOwesAnEndSignalledOrMadeDueOnExit) {
  using Names = std::vector<std::string>;
  struct Row {
    std::string name;
    bool end_on_exit;
    std::string before;  // "" nothing; "q" an end queued; "a" written and acknowledged;
                         // "u" written, unacknowledged; "4" written four times, never acknowledged
    bool connected;      // at the stop
    bool want_owed;
    Names want;  // at the stop while connected, or on a connection made after it
  };
  const std::vector<Row> rows = {
      {"nothing", false, "", true, false, {"close 1000 bridge stopping: context canceled"}},
      {"nothing, on exit",
       true,
       "",
       true,
       true,
       {"close 1000 bridge stopping after service_ended at 5s: context canceled"}},
      {"nothing, on exit, not connected",
       true,
       "",
       false,
       true,
       {"close 1000 bridge stopping after service_ended at 5s: context canceled"}},
      {"queued during an outage",
       false,
       "q",
       false,
       true,
       {"close 1000 bridge stopping after service_ended at 5s: context canceled"}},
      {"acknowledged", false, "a", true, false, {"close 1000 bridge stopping: context canceled"}},
      {"acknowledged, on exit",
       true,
       "a",
       true,
       true,
       {"close 1000 bridge stopping after service_ended at 5s: context canceled"}},
      {"in flight, on exit",
       true,
       "u",
       true,
       true,
       {"close 1000 bridge stopping: context canceled"}},
      {"unacknowledged, connection lost",
       false,
       "u",
       false,
       true,
       {"close 1000 bridge stopping after service_ended at 1s: context canceled"}},
      {"four copies already",
       false,
       "4",
       false,
       false,
       {"close 1000 bridge stopping: context canceled"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Outbox box({.end_on_exit = r.end_on_exit}, nullptr);
    if (r.before == "q") {
      EXPECT_TRUE(box.OfferEnd());
    }
    if (r.before == "a" || r.before == "u" || r.before == "4") {
      box.Begin(nullptr);
      box.OfferEnd();
      EXPECT_EQ(Drain(box, {}, At(1s))[0], "service_ended at 1s");
      if (r.before == "a") (void)box.Next({.unacked = 0}, At(1s));
      if (r.before == "4") {
        for (int i = 0; i < 3; ++i) {
          box.Ended(false);
          box.Begin(nullptr);
          EXPECT_EQ(Drain(box, {}, At(2s))[0], "service_ended at 1s");
        }
      }
      if (!r.connected) box.Ended(false);
    }
    if (r.connected && !box.connected()) box.Begin(nullptr);
    EXPECT_EQ(box.Stop(At(5s)), r.want_owed);
    if (!box.connected()) box.Begin(Slide("s"));
    EXPECT_EQ(Drain(box, {.stopped = base::ErrCanceled()}, At(5s)), r.want);
    box.Ended(true);
    EXPECT_FALSE(box.owes_end()) << "the server answered the close";
  }
}

// Producers never wait: what finds its queue full is dropped. Slides give way to the one on screen
// when a connection opens; the end of service and the first twenty chunks wait for it.
TEST(Outbox, QueuesDropWhatFindsThemFull) {
  using Names = std::vector<std::string>;
  Outbox box({}, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(box.OfferSlide(Slide("s"))) << i;
  EXPECT_FALSE(box.OfferSlide(Slide("s65")));
  EXPECT_TRUE(box.OfferEnd());
  EXPECT_FALSE(box.OfferEnd());
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(box.OfferChunk(audio::Chunk(3200, static_cast<std::uint8_t>(i)))) << i;
  }
  EXPECT_FALSE(box.OfferChunk(audio::Chunk(3200, 20)));
  box.Begin(nullptr);
  EXPECT_EQ(Drain(box, {.unacked = 0}, At(0ms)),
            (Names{"service_ended at 0s", "wait writable until 5s"}));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    box.Writable(true);
    EXPECT_EQ(Drain(box, {}, At(0ms)),
              (Names{fmt::format("chunk {}", i), i < 19 ? "wait writable until 5s" : "sleep"}));
  }
}

}  // namespace
