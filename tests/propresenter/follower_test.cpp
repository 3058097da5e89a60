#include "propresenter/follower.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/text.hpp"
#include "standins/propresenter_server.hpp"
#include "support/run_until.hpp"

namespace propresenter {
// For readable failures.
void PrintTo(const Current& c, std::ostream* os) {
  *os << (c.live ? "live " : "not live ") << c.uuid << " " << base::Quote(c.text) << " #" << c.index
      << " of " << c.presentation_uuid << " " << base::Quote(c.presentation);
}
}  // namespace propresenter

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using propresenter::Current;
using propresenter::Update;

// The arguments are spliced in without JSON escaping, so they must hold no quotes, backslashes or
// control characters.
std::string SlideJSON(const std::string& uuid, const std::string& text,
                      const std::string& notes = "") {
  return R"({"current":{"text":")" + text + R"(","notes":")" + notes + R"(","uuid":")" + uuid +
         R"("}})";
}
// The defaults are the presentation that Shown expects, so the two must change together.
std::string IndexJSON(int index, const std::string& uuid = "p-1",
                      const std::string& name = "Sermon") {
  return R"({"presentation_index":{"index":)" + std::to_string(index) +
         R"(,"presentation_id":{"uuid":")" + uuid + R"(","name":")" + name + R"("}}})";
}
// `data` goes in unquoted, so it must already be JSON; only `url` becomes a string.
std::string Record(const std::string& url, const std::string& data) {
  return R"({"url":")" + url + R"(","data":)" + data + "}";
}

TEST(State, AppliesUpdates) {
  struct Row {
    std::string name;
    // Applied in order to one State, so the earlier ones set up what the last one acts on.
    std::vector<Update> updates;
    Current want;
    bool tracked = false;  // the last update
    std::string err;       // the last update's
  };
  // The default value, expected where nothing tracked arrived or where the slide was cleared.
  const Current none;
  const std::vector<Row> rows = {
      {.name = "slide under /v1/",
       .updates = {{"/v1/status/slide", SlideJSON("u", "A")},
                   {"v1/presentation/slide_index", IndexJSON(3)}},
       .want = Current{.live = true,
                       .uuid = "u",
                       .text = "A",
                       .index = 3,
                       .presentation = "Sermon",
                       .presentation_uuid = "p-1"},
       .tracked = true,
       .err = ""},
      {.name = "bare and slash names",
       .updates = {{"/status/slide", SlideJSON("u", "A")}, {"status/layers", R"({"slide":true})"}},
       .want = Current{.live = true, .uuid = "u", .text = "A"},
       .tracked = true,
       .err = ""},
      {.name = "other case or name is untracked",
       .updates = {{"V1/status/slide", SlideJSON("u", "A")},
                   {"status/slides", SlideJSON("u", "A")}},
       .want = none,
       .tracked = false,
       .err = ""},
      {.name = "notes alone are not live",
       .updates = {{"status/slide", SlideJSON("", "", "@verse: x")}},
       .want = Current{.notes = "@verse: x"},
       .tracked = true,
       .err = ""},
      {.name = "layers without the slide layer blank the output",
       .updates = {{"status/slide", SlideJSON("u", "A")}, {"status/layers", "null"}},
       .want = Current{.uuid = "u", .text = "A"},
       .tracked = true,
       .err = ""},
      {.name = "null current clears the slide",
       .updates = {{"status/slide", SlideJSON("u", "A")}, {"status/slide", R"({"current":null})"}},
       .want = none,
       .tracked = true,
       .err = ""},
      {.name = "empty data is null",
       .updates = {{"status/slide", SlideJSON("u", "A")}, {"status/slide", "  "}},
       .want = none,
       .tracked = true,
       .err = ""},
      {.name = "malformed JSON keeps what was stored",
       .updates = {{"status/slide", SlideJSON("u", "A")}, {"status/slide", R"({"current":)"}},
       .want = Current{.live = true, .uuid = "u", .text = "A"},
       .tracked = true,
       .err = "incomplete JSON"},
      {.name = "data that is no object keeps what was stored",
       .updates = {{"status/slide", SlideJSON("u", "A")}, {"status/slide", "[1]"}},
       .want = Current{.live = true, .uuid = "u", .text = "A"},
       .tracked = true,
       .err = "cannot decode array into value of type object"},
      {.name = "numbers out of range elsewhere are harmless",
       .updates = {{"status/slide",
                    R"({"current":{"text":"A","uuid":"u1"},"meta":1e400,"m":[-1e309,0e400]})"}},
       .want = Current{.live = true, .uuid = "u1", .text = "A"},
       .tracked = true,
       .err = ""},
      {.name = "an index out of range is left out",
       .updates =
           {{"presentation/slide_index",
             R"({"presentation_index":{"index":1e400,"presentation_id":{"uuid":"p","name":"N"}}})"}},
       .want = Current{.presentation = "N", .presentation_uuid = "p"},
       .tracked = true,
       .err = "cannot decode number into presentation_index.index of type integer"},
      {.name = "lone surrogates read as U+FFFD",
       .updates =
           {{"status/slide",
             R"({"current":{"text":"\ud800A\udc00 \ud83d\ude4f \\ud800","uuid":"u\ud83d"}})"}},
       .want = Current{.live = true,
                       .uuid = "u\xEF\xBF\xBD",
                       .text = "\xEF\xBF\xBD"
                               "A\xEF\xBF\xBD \xF0\x9F\x99\x8F \\ud800"},
       .tracked = true,
       .err = ""},
      {.name = "a member of the wrong type is left out",
       .updates = {{"status/slide", R"({"current":{"text":5,"uuid":"u","notes":"n"}})"}},
       .want = Current{.live = true, .uuid = "u", .notes = "n"},
       .tracked = true,
       .err = "cannot decode number into current.text of type string"},
      {.name = "a fractional index is refused",
       .updates =
           {{"presentation/slide_index",
             R"({"presentation_index":{"index":1.5,"presentation_id":{"uuid":"p","name":"N"}}})"}},
       .want = Current{.presentation = "N", .presentation_uuid = "p"},
       .tracked = true,
       .err = "cannot decode number into presentation_index.index of type integer"},
      {.name = "not an object",
       .updates = {{"status/layers", "[true]"}},
       .want = none,
       .tracked = true,
       .err = "cannot decode array into value of type object"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    propresenter::State st;
    propresenter::State::Applied last;
    // Only the last outcome is kept, so a row can't expect an error from an earlier update.
    for (const auto& u : r.updates) last = st.apply(u);
    EXPECT_EQ(st.current(), r.want);
    EXPECT_EQ(last.tracked, r.tracked);
    // A successful update must give an empty message, which the rows write as "".
    EXPECT_EQ(last.err.message(), r.err);
  }
}

// Both uuid and text carry the number, so a report that mixes two slides matches neither.
std::string SlideOf(int n) {
  return SlideJSON("u" + std::to_string(n), "Point " + std::to_string(n));
}

// What the follower reports for slide `n` of the test's presentation.
Current Shown(int n) {
  // The first two values match SlideOf and the rest match IndexJSON, so slide 3's text beside
  // index 2 equals no Shown value.
  return Current{.live = true,
                 .uuid = "u" + std::to_string(n),
                 .text = "Point " + std::to_string(n),
                 .index = n,
                 .presentation = "Sermon",
                 .presentation_uuid = "p-1"};
}

// Searched for as a substring, so it must match the client's wording exactly.
const std::string kFallbackLine =
    "propresenter: ProPresenter refused the timer/system_time heartbeat; quiet stretches are now "
    "checked by asking for the slide";

// Holds the loop, a default server and the records of the client's callbacks. Tests with one run
// use Start and Stop on `run`; tests that loop over rows make a server per row and use Begin and
// End with a handle of their own.
class Follower : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  using Announce = standins::ProPresenterServer::Announce;

  // One follower's run: cancel `ctx` to end it.
  struct Handle {
    base::Context ctx;
    // Empty while the run lasts, then Run's result.
    std::optional<base::Error> done;
  };

  void SetUp() override { Serve(pro, 1); }
  // `p` shows slide `n`, its layer on.
  static void Serve(standins::ProPresenterServer& p, int n) {
    // Slide 1 reads "One" where SlideOf would say "Point 1", so Shown fits only slides from 2 on.
    p.Set("/v1/status/slide", 200, n == 1 ? SlideJSON("u1", "One") : SlideOf(n));
    p.Set("/v1/presentation/slide_index", 200, IndexJSON(n));
    p.Set("/v1/status/layers", 200, R"({"slide":true})");
  }
  // The presenter moves to slide `n`; each item's record goes out as its `how` says.
  static void Show(standins::ProPresenterServer& p, int n, Announce slide = Announce::kNow,
                   Announce index = Announce::kNow) {
    // The layers item is left as it was, so a move from one slide to the next keeps the output
    // live.
    p.SetItem("status/slide", SlideOf(n), slide);
    p.SetItem("presentation/slide_index", IndexJSON(n), index);
  }
  // Returns a client for `base`, or for `pro` when `base` is empty, with its times cut so that
  // tests take milliseconds. The callbacks hold `this` and write to the fixture's vectors, so the
  // client must not run on after the fixture is gone.
  propresenter::Client Make(std::string base = "") {
    propresenter::Client c = propresenter::New(base.empty() ? pro.url() : base);
    c.logf = [this](std::string_view l) { logs.emplace_back(l); };
    c.on_connect = [this](bool up) { connects.push_back(up); };
    // Shorter than check_every, so a change found by one check can settle before the next check is
    // due.
    c.settle = 80ms;
    // Long enough to keep stalls out of the tests that don't lower it themselves.
    c.stall_timeout = 10s;
    c.check_every = 200ms;
    // Retries follow within milliseconds, so a test that breaks the connection hardly waits for
    // the next one.
    c.min_backoff = 5ms;
    c.max_backoff = 20ms;
    return c;
  }
  // Returns at once, before the client has done anything; the run moves on only while `io` is
  // turned by Until.
  std::shared_ptr<Handle> Begin(propresenter::Client c) {
    auto h = std::make_shared<Handle>();
    // Run works on this object across its suspensions, so the coroutine shares ownership of it and
    // of the handle instead of borrowing them from this function.
    auto client = std::make_shared<propresenter::Client>(std::move(c));
    // Detached drops an exception thrown by the coroutine; `done` would then stay empty and End
    // would fail once its wait is over.
    asio::co_spawn(
        io,
        [this, h, client]() -> asio::awaitable<void> {
          h->done = co_await client->Run(h->ctx, [this](const Current& cur) {
            // Both vectors grow together, so reported[i] is the time of changes[i].
            changes.push_back(cur);
            reported.push_back(Clock::now());
          });
        },
        asio::detached);
    return h;
  }
  // Cancels the run and waits for Run to return, after which its callbacks write nothing more.
  // Call it before destroying the server the run talks to.
  void End(Handle& h) {
    h.ctx.Cancel();
    // ASSERT leaves only this function, so the calling test goes on after a failure; here it keeps
    // the next line from reading an empty optional.
    ASSERT_TRUE(Until([&] { return h.done.has_value(); }));
    EXPECT_EQ(*h.done, base::ErrCanceled());
  }
  void Start(propresenter::Client c) { run = Begin(std::move(c)); }
  void Stop() { End(*run); }
  // Rows share these vectors, so each row clears them after the previous run has ended. `changes`
  // and `reported` must be emptied together to keep their indices paired.
  void Clear() {
    logs.clear();
    connects.clear();
    changes.clear();
    reported.clear();
  }
  // Client and servers share `io`, and the tests turn it only here, so several server changes made
  // between two calls are in place before the client next runs. False means that the limit passed
  // first.
  bool Until(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return support::RunUntil(io, done, limit);
  }
  // Counts lines that contain `text`, which lets callers leave off an ending that varies, such as
  // the back-off time. An empty `text` would match every line.
  std::size_t Logged(const std::string& text) const {
    return static_cast<std::size_t>(std::count_if(logs.begin(), logs.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  // Subscriptions are the client's POSTs and item reads its GETs, so this lists what was
  // subscribed to, in order.
  static std::vector<std::string> Posts(const standins::ProPresenterServer& p) {
    std::vector<std::string> bodies;
    for (const auto& r : p.requests()) {
      if (r.method == "POST") bodies.push_back(r.body);
    }
    return bodies;
  }
  // Counts reads of the slide, on connecting as well as in later checks, so a rising count shows
  // that the client has asked again.
  static std::size_t Asked(const standins::ProPresenterServer& p) {
    return static_cast<std::size_t>(std::count_if(
        p.requests().begin(), p.requests().end(),
        [](const standins::ProRequest& r) { return r.target == "/v1/status/slide"; }));
  }

  // Declared before `pro`, which takes its executor, so it is built first and destroyed last.
  asio::io_context io;
  standins::ProPresenterServer pro{io.get_executor()};
  std::shared_ptr<Handle> run;
  std::vector<std::string> logs;
  // True, false, true stands for a connection that was made, lost and made again.
  std::vector<bool> connects;
  std::vector<Current> changes;
  std::vector<Clock::time_point> reported;  // when each change was
};

const std::string kAll =
    R"(["status/slide","presentation/slide_index","status/layers","timer/system_time"])";
// What is left to subscribe to once the heartbeat has been refused.
const std::string kThree = R"(["status/slide","presentation/slide_index","status/layers"])";

TEST_F(Follower, SubscribesThenReadsAndReportsAtOnce) {
  // The extra slashes must not reach the requests or the log: the targets below start with one
  // slash and the line names the bare URL.
  Start(Make(pro.url() + "///"));
  ASSERT_TRUE(Until([&] { return changes.size() == 1; }));
  EXPECT_EQ(changes[0], (Current{.live = true,
                                 .uuid = "u1",
                                 .text = "One",
                                 .index = 1,
                                 .presentation = "Sermon",
                                 .presentation_uuid = "p-1"}));
  EXPECT_EQ(connects, std::vector<bool>{true});
  EXPECT_EQ(logs, std::vector<std::string>{"propresenter: connected to " + pro.url()});
  // The stream first: it sends no starting state, so a change while the items are read is in
  // their answers or on the stream, never lost between the two.
  const auto& reqs = pro.requests();
  // ASSERT guards the indexing below. Four is one subscription and three reads, with no check
  // having asked again yet.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/status/updates");
  EXPECT_EQ(reqs[0].body, kAll);
  // The quoted names take 14 + 26 + 15 + 19 bytes, and three commas and two brackets bring that to
  // 79.
  EXPECT_EQ(reqs[0].header("content-length"), "79");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].target, "/v1/status/slide");
  EXPECT_EQ(reqs[2].target, "/v1/presentation/slide_index");
  EXPECT_EQ(reqs[3].target, "/v1/status/layers");
  Stop();
  // Cancelling still tells on_connect that the connection is gone, although nothing is logged for
  // it.
  EXPECT_EQ(connects, (std::vector<bool>{true, false}));
  EXPECT_EQ(logs.size(), 1u) << "a cancelled follower logs nothing more";
}

TEST_F(Follower, SettlesBurstsAndDropsReversals) {
  auto c = Make();
  // A wider window than Make's, so that records sent together settle together even on a slow
  // machine.
  c.settle = 150ms;
  // Keeps the periodic check out of this test, so the reports come from what the stream carried.
  c.check_every = 10s;
  Start(std::move(c));
  ASSERT_TRUE(Until([&] { return changes.size() == 1 && pro.stream_open(); }));
  // A burst folds into one report of its end state.
  Show(pro, 2);
  ASSERT_TRUE(Until([&] { return changes.size() == 2; }));
  // A report sent after the slide's record alone would be changes[1] with index 1 and fail here.
  EXPECT_EQ(changes[1], Shown(2));
  // A change and its reversal within the settle time report nothing; the next change does.
  pro.SetItem("status/slide", SlideOf(3));
  // Slide 2 was the last one reported, so going back to it leaves nothing new to tell.
  pro.SetItem("status/slide", SlideOf(2));
  pro.Push(Record("status/other", "{}"));
  // Joins the same burst as the reversal, so one report must show slide 2 with the output off. Had
  // slide 3 been reported, it would be changes[2] and fail the checks below.
  pro.SetItem("status/layers", R"({"slide":false})");
  ASSERT_TRUE(Until([&] { return changes.size() == 3; }));
  EXPECT_FALSE(changes[2].live);
  EXPECT_EQ(changes[2].uuid, "u2");
  Stop();
  // Counted again after Stop, since cancelling must not push out a late report.
  EXPECT_EQ(changes.size(), 3u);
}

TEST_F(Follower, BadUpdatesAreLoggedAndTheConnectionGoesOn) {
  Start(Make());
  ASSERT_TRUE(Until([&] { return pro.stream_open(); }));
  // Only the text has the wrong type: the uuid is still taken, so this update is both logged as
  // bad and reported as a change.
  pro.Push(Record("/v1/status/slide", R"({"current":{"text":7,"uuid":"u9"}})"));
  pro.Push(Record("status/layers", R"({"slide":true})"));
  ASSERT_TRUE(Until([&] { return changes.size() == 2; }));
  EXPECT_TRUE(
      Logged("propresenter: bad /v1/status/slide update: cannot decode number into "
             "current.text of type string"));
  EXPECT_EQ(changes[1].uuid, "u9");
  // A member that can't be decoded is no reason to reconnect, unlike a record that isn't JSON at
  // all, which the next test covers.
  EXPECT_EQ(pro.streams_opened(), 1u);
  Stop();
}

TEST_F(Follower, ReconnectsAfterStallEndAndGarbage) {
  struct Row {
    std::string name;
    std::function<void(standins::ProPresenterServer&)> act;
    std::string want;
  };
  // The last row's expected line stops after the quoted input, ahead of the words that give the
  // parser's reason.
  const std::vector<Row> rows = {
      {"a heartbeat that stops",
       [](standins::ProPresenterServer& p) {
         p.SetHeartbeat(false);
         // Blank lines carry no record. They must neither raise a decoding error nor keep the
         // stream alive, so the stall is what gets logged.
         p.PushRaw("\r\n\r\n");
       },
       "propresenter: disconnected (stream stalled), retrying in "},
      {"clean end", [](standins::ProPresenterServer& p) { p.EndStream(); },
       "propresenter: disconnected (EOF), retrying in "},
      {"garbage", [](standins::ProPresenterServer& p) { p.Push("{nope"); },
       R"(propresenter: disconnected (bad update "{nope": )"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    standins::ProPresenterServer p(io.get_executor());
    p.Set("/v1/status/slide", 200, SlideJSON("u1", "One"));
    // An empty 204 answer must read as having no index. If it failed the attempt, the first report
    // would never come.
    p.Set("/v1/presentation/slide_index", 204, "");
    p.Set("/v1/status/layers", 200, R"({"slide":true})");
    p.heartbeat_every = 20ms;
    Clear();
    auto c = Make(p.url());
    // Fifteen heartbeats of 20 ms fit in this time, so a few late ones don't look like a stall.
    c.stall_timeout = 300ms;
    auto h = Begin(std::move(c));
    // Waits for two heartbeats because silence alone counts as a stall only on a stream that has
    // carried one; AHeartbeatThatNeverComesIsNoStall covers the other case.
    ASSERT_TRUE(Until([&] { return p.stream_open() && p.heartbeats_sent() >= 2; }));
    r.act(p);
    ASSERT_TRUE(Until([&] { return p.streams_opened() == 2 && changes.size() == 2; }));
    // logs[0] is the connected line, so logs[1] shows how the stream really ended when this fails.
    EXPECT_EQ(Logged(r.want), 1u) << (logs.size() > 1 ? logs[1] : "");
    EXPECT_EQ(connects, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(changes[1], changes[0]) << "a reconnection reports what is on screen again";
    End(*h);
  }
}

TEST_F(Follower, TheHeartbeatKeepsAStillScreenFollowedUntilItStops) {
  pro.heartbeat_every = 20ms;
  auto c = Make();
  // Sixty heartbeats 20 ms apart take 1.2 s, so the single stream checked below has outlived four
  // of these stall times without a change of slide.
  c.stall_timeout = 300ms;
  Start(std::move(c));
  ASSERT_TRUE(Until([&] { return changes.size() == 1 && pro.stream_open(); }));
  // A slide that stays up: the stream carries only the heartbeat, for many stall times.
  ASSERT_TRUE(Until([&] { return pro.heartbeats_sent() >= 60; }));
  EXPECT_EQ(pro.streams_opened(), 1u);
  EXPECT_EQ(changes.size(), 1u) << "the heartbeat is never reported";

  // The connection stays open but nothing comes: the stream is dead.
  pro.SetHeartbeat(false);
  ASSERT_TRUE(Until([&] { return changes.size() == 2; }));
  EXPECT_TRUE(Logged("propresenter: disconnected (stream stalled), retrying in "));
  EXPECT_EQ(changes[1], changes[0]) << "the next connection reports what shows again";
  EXPECT_EQ(connects, (std::vector<bool>{true, false, true}));
  Stop();
}

// ProPresenter's refusal of a name it does not know has no documented shape.
TEST_F(Follower, AnyRefusalOfTheHeartbeatFallsBack) {
  // Makes a setup step that has the server answer the heartbeat's subscription this way. Status
  // and body are captured by copy because the step runs after `refuse` has returned.
  const auto refuse = [](int status, std::string body) {
    return [status, body](standins::ProPresenterServer& p) {
      p.heartbeat_refusal =
          standins::ProAnswer{status, "application/json", body, standins::ProAnswer::Send::kWhole};
    };
  };
  struct Row {
    std::string name;
    std::function<void(standins::ProPresenterServer&)> setup;
    std::vector<std::string> posts;  // the subscriptions, the last after a reconnection
    std::string lost;                // the line saying what else the stream does not carry
  };
  const std::string two = R"(["status/slide","presentation/slide_index"])";
  const std::string one = R"(["status/slide"])";
  // The lists in `posts` show how a refusal narrows the subscription. Names the client can read
  // from the answer are dropped together, so the layers row goes from four names straight to two.
  // When no name can be read, the heartbeat goes first, and a second refusal leaves only the
  // slide: four names, three, one. The final entry repeats the one before it because it belongs to
  // the reconnection.
  const std::vector<Row> rows = {
      {"a list of the unknown names",
       [](standins::ProPresenterServer& p) { p.knows_heartbeat = false; },
       {kAll, kThree, kThree},
       ""},
      {"a list of messages",
       refuse(400, R"(["URL: timer/system_time. Error: 404 Not Found"])"),
       {kAll, kThree, kThree},
       ""},
      {"plain text", refuse(400, "Bad Request"), {kAll, kThree, kThree}, ""},
      {"an object",
       refuse(400, R"({"error":"unknown status","url":"timer/system_time"})"),
       {kAll, kThree, kThree},
       ""},
      {"an empty body", refuse(400, ""), {kAll, kThree, kThree}, ""},
      {"404 and text", refuse(404, "Not Found"), {kAll, kThree, kThree}, ""},
      {"404 and a list",
       refuse(404, R"(["URL: timer/system_time. Error: 404 Not Found"])"),
       {kAll, kThree, kThree},
       ""},
      {"the layers too",
       refuse(400, R"(["timer/system_time","status/layers"])"),
       {kAll, two, two},
       "propresenter: ProPresenter's update stream does not carry status/layers; changes to it "
       "are found by asking"},
      {"anything but the slide, without a name",
       [](standins::ProPresenterServer& p) {
         p.handler = [](const std::string& method, const std::string&,
                        const std::string& body) -> std::optional<standins::ProAnswer> {
           // An empty optional leaves the request to the server's usual answer, so reads and the
           // slide-only subscription still work.
           if (method != "POST" || body == R"(["status/slide"])") return std::nullopt;
           return standins::ProAnswer{400, "text/plain", "Bad Request",
                                      standins::ProAnswer::Send::kWhole};
         };
       },
       {kAll, kThree, one, one},
       "propresenter: ProPresenter's update stream does not carry presentation/slide_index and "
       "status/layers; changes to them are found by asking"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    standins::ProPresenterServer p(io.get_executor());
    Serve(p, 1);
    r.setup(p);
    Clear();
    auto h = Begin(Make(p.url()));
    ASSERT_TRUE(Until([&] { return changes.size() == 1 && p.stream_open(); }));
    // In the rows that lose the index, the slide's record comes alone, yet the one report must
    // equal Shown(n). The client therefore has to fetch the index before it reports.
    for (int n = 2; n <= 3; ++n) {
      Show(p, n);
      ASSERT_TRUE(Until([&] { return changes.size() == static_cast<std::size_t>(n); }));
      EXPECT_EQ(changes.back(), Shown(n));
    }
    // What was refused stays left out for the rest of the run.
    p.DropStream();
    // Slides 1 to 3 gave three reports, and the new connection repeats slide 3 as the fourth.
    ASSERT_TRUE(Until([&] { return changes.size() == 4; }));
    EXPECT_EQ(Posts(p), r.posts);
    EXPECT_EQ(Logged(kFallbackLine), 1u);
    EXPECT_EQ(Logged("does not carry"), r.lost.empty() ? 0u : 1u);
    // A row with an empty `lost` searches for the general words instead, because an empty text
    // would match every line and never count 0.
    EXPECT_EQ(Logged(r.lost.empty() ? "does not carry" : r.lost), r.lost.empty() ? 0u : 1u);
    // A refusal answered with a shorter subscription belongs to the same attempt, so it must not
    // be logged as a disconnection.
    EXPECT_EQ(Logged("disconnected"), 1u) << "only the dropped stream";
    End(*h);
  }
}

// Users report a ProPresenter whose stream announces changes only now and then while its GETs
// stay right, and one that sends the index after the slide. Each slide is reported once, right,
// within the check time and the settle time, on the same stream.
TEST_F(Follower, WhatTheStreamLeavesOutIsFoundByAsking) {
  struct Row {
    std::string name;
    std::function<void(standins::ProPresenterServer&, int n)> show;
    bool reconnects = false;  // the row's own way of showing needs a new stream
    bool missed = false;      // found by a check, and logged as missed
  };
  // A record of either item announces the change, so finding the rest by asking doesn't count as
  // missed. In the last row the change comes before the new stream exists and is found by the
  // reads on connecting, so that isn't missed either.
  const std::vector<Row> rows = {
      {"no record at all",
       [](standins::ProPresenterServer& p, int n) {
         Show(p, n, Announce::kNever, Announce::kNever);
       },
       false, true},
      {"only the index record", [](standins::ProPresenterServer& p,
                                   int n) { Show(p, n, Announce::kNever, Announce::kNow); }},
      {"the index after the settle time",
       [](standins::ProPresenterServer& p, int n) { Show(p, n, Announce::kNow, Announce::kLate); }},
      {"between the reads and the subscription",
       [](standins::ProPresenterServer& p, int n) {
         // The change happens as the next stream is asked for, so no stream announces it.
         auto change = std::make_shared<int>(n);
         p.handler = [&p, change](const std::string& method, const std::string&,
                                  const std::string&) -> std::optional<standins::ProAnswer> {
           // The exchange hands over the slide number and leaves 0 behind, so the change happens
           // at one POST only. The number sits behind a shared pointer because the lambda can't
           // alter its own captures and copies of it must agree.
           if (method == "POST" && *change > 0) Show(p, std::exchange(*change, 0));
           return std::nullopt;
         };
         p.DropStream();
       },
       true},
  };
  // Without the heartbeat the server refuses its name, so each row also runs on a stream that is
  // silent between changes.
  for (const bool heartbeat : {true, false}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name + (heartbeat ? ", with the heartbeat" : ", without the heartbeat"));
      standins::ProPresenterServer p(io.get_executor());
      Serve(p, 1);
      p.heartbeat_every = 50ms;
      p.knows_heartbeat = heartbeat;
      Clear();
      auto c = Make(p.url());
      // Brings the summary of missed changes within the 3 s wait at the end of the row.
      c.report_every = 1s;
      // At worst a change comes just after a check: 200 ms to the next one, 80 ms to settle and
      // 250 ms to ask make 530 ms. It must be worked out before `c` is moved from.
      const auto bound = c.check_every + c.settle + 250ms;  // and the time to ask
      auto h = Begin(std::move(c));
      ASSERT_TRUE(Until([&] { return changes.size() == 1 && p.stream_open(); }));
      for (int n = 2; n <= 3; ++n) {
        // Taken before the change is made, so in the last row the time also covers the back-off
        // and the new connection.
        const auto shown = Clock::now();
        r.show(p, n);
        ASSERT_TRUE(Until([&] { return changes.size() == static_cast<std::size_t>(n); }));
        EXPECT_EQ(changes.back(), Shown(n)) << ::testing::PrintToString(logs);
        EXPECT_LE(reported.back() - shown, bound);
        // Each change is reported once, the late index included.
        const std::size_t asked = Asked(p);
        // Waiting for one more read of the slide gives a second report of the same change the
        // chance to show up.
        ASSERT_TRUE(Until([&] { return Asked(p) > asked; }));
        EXPECT_EQ(changes.size(), static_cast<std::size_t>(n));
      }
      // Three are the first stream and one more for each of slides 2 and 3.
      EXPECT_EQ(p.streams_opened(), r.reconnects ? 3u : 1u);
      // Missed changes are summed up, a line a period at most.
      const auto missed = [&] {
        // Two missed changes may fall in one period or in two, as one line saying 2 or two lines
        // saying 1, so the numbers are added up.
        int sum = 0;
        const std::regex line(
            R"(propresenter: the update stream did not announce (\d+) changes? in the last minute; )"
            R"(found by asking)");
        for (const auto& l : logs) {
          std::smatch m;
          // The whole line must match, so a summary with any other wording adds nothing.
          if (std::regex_match(l, m, line)) sum += std::stoi(m[1]);
        }
        return sum;
      };
      // Rows that expect 0 pass at the first look, while the first row has three periods of 1 s
      // for its summary to appear.
      EXPECT_TRUE(Until([&] { return missed() == (r.missed ? 2 : 0); }, 3s)) << missed();
      EXPECT_EQ(Logged("stream stalled"), 0u);
      End(*h);
    }
  }
}

TEST_F(Follower, AHeartbeatThatNeverComesIsNoStall) {
  // The subscription itself is accepted, so the client gets no refusal and can learn of the
  // missing heartbeat only from the silence.
  pro.SetHeartbeat(false);
  auto c = Make();
  c.stall_timeout = 300ms;
  // Shorter than the stall time, so the line about the missing heartbeat is due before silence
  // could pass for a stall.
  c.heartbeat_grace = 100ms;
  Start(std::move(c));
  ASSERT_TRUE(Until([&] { return changes.size() == 1 && pro.stream_open(); }));
  // Quiet for several stall times while ProPresenter answers: the stream stays.
  ASSERT_TRUE(Until([&] { return Asked(pro) >= 8; }));
  // Eight reads are one on connecting and seven checks about 200 ms apart, some 1.4 s in all,
  // which is more than four stall times of 300 ms.
  EXPECT_EQ(pro.streams_opened(), 1u);
  EXPECT_EQ(Logged("propresenter: ProPresenter's update stream carries no timer/system_time "
                   "heartbeat; quiet stretches are checked by asking for the slide"),
            1u);
  // Neither item is announced, so only asking can find this change.
  Show(pro, 2, Announce::kNever, Announce::kNever);
  ASSERT_TRUE(Until([&] { return changes.size() == 2; }));
  EXPECT_EQ(changes[1], Shown(2));

  // ProPresenter stops answering too: the silent stream is dead, and failures are logged once.
  pro.Set("/v1/status/layers", 500, "");
  // Slide and index still answer. One failed read is enough to fail the check, and a silent stream
  // without a good check is given up.
  ASSERT_TRUE(Until([&] { return Logged("propresenter: disconnected (stream stalled)") == 1; }));
  // The 200ms in the line is check_every. Further failed checks before the stall must not log it
  // again.
  EXPECT_EQ(Logged("propresenter: asking for the slide failed (GET status/layers: HTTP 500); "
                   "asking again in 200ms"),
            1u);
  Stop();
}

// ProPresenter restarts in seconds, mid-service; the follower's wait stays short.
TEST_F(Follower, AProPresenterBackFromARestartIsFollowedWithinSeconds) {
  // Built without Make, so every time keeps its default; `connects` stays empty because on_connect
  // isn't set.
  propresenter::Client c = propresenter::New(pro.url());  // the real back-off
  c.logf = [this](std::string_view l) { logs.emplace_back(l); };
  Start(std::move(c));
  ASSERT_TRUE(Until([&] { return changes.size() == 1 && pro.stream_open(); }));
  // Kept because the new server must listen on the same port for the client's URL to reach it.
  const std::uint16_t port = pro.port();
  pro.Stop();
  // Twenty seconds without a server give the back-off time to grow to its longest wait.
  const auto back_at = Clock::now() + 20s;
  // Waits by turning `io`, so the client keeps trying and failing meanwhile; a plain sleep would
  // stop it too. The limit is raised because the default of 20 s would run out at the same moment.
  ASSERT_TRUE(Until([&] { return Clock::now() >= back_at; }, 25s));
  standins::ProPresenterServer back(io.get_executor(), port);
  Serve(back, 5);
  // The 10 s only bound a failure. The real limit is checked below: 2 s and half again make 3 s,
  // with 250 ms left for connecting and reading.
  ASSERT_TRUE(Until([&] { return changes.size() == 2; }, 10s));
  EXPECT_EQ(changes[1], Shown(5));
  // The wait is 2 s at most, and up to half again; then the connection itself.
  EXPECT_LE(reported[1] - back_at, 3250ms);
  Stop();
}

TEST_F(Follower, FailedAttemptsNeverConnect) {
  struct Row {
    std::string name;
    std::function<void(standins::ProPresenterServer&)> setup;
    std::string want;
  };
  // The failures strike at different steps: the subscription itself, a read that answers with an
  // error, and a read whose body can't be decoded.
  const std::vector<Row> rows = {
      {"layers 404", [](standins::ProPresenterServer& p) { p.Set("/v1/status/layers", 404, ""); },
       "propresenter: disconnected (GET status/layers: HTTP 404), retrying in "},
      {"stream refused", [](standins::ProPresenterServer& p) { p.SetUpdatesStatus(503); },
       "propresenter: disconnected (status/updates: HTTP 503), retrying in "},
      {"undecodable item",
       [](standins::ProPresenterServer& p) { p.Set("/v1/status/slide", 200, "{oops"); },
       "propresenter: disconnected (decode status/slide: syntax error), retrying in "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    standins::ProPresenterServer p(io.get_executor());
    Serve(p, 1);
    // Runs after Serve, so it spoils one answer of a server that otherwise works.
    r.setup(p);
    Clear();
    auto h = Begin(Make(p.url()));
    // Each failed attempt logs a line, so three lines show that the client keeps trying.
    ASSERT_TRUE(Until([&] { return logs.size() >= 3; }));
    // As the first line of the run, it also shows that no connected line came before the failure.
    EXPECT_TRUE(logs[0].starts_with(r.want)) << logs[0];
    // on_connect isn't called with false either, as there was no connection to lose.
    EXPECT_TRUE(connects.empty());
    End(*h);
  }
}

TEST_F(Follower, UnreachableBacksOffAndCancelReturnsAtOnce) {
  // Relies on nothing listening on this loopback port, so the very first request fails.
  auto c = Make("http://127.0.0.1:9");
  // With an hour to wait, Stop can succeed within its 20 s only if cancelling interrupts the
  // back-off.
  c.min_backoff = 1h;
  c.max_backoff = 2h;
  Start(std::move(c));
  ASSERT_TRUE(Until([&] { return logs.size() == 1; }));
  EXPECT_TRUE(logs[0].starts_with(
      "propresenter: disconnected (POST http://127.0.0.1:9/v1/status/updates: "))
      << logs[0];
  // What follows 1h is left open, since the wait can be up to half again as long.
  EXPECT_TRUE(logs[0].find("retrying in 1h") != std::string::npos) << logs[0];
  Stop();
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_TRUE(connects.empty());
}

}  // namespace
