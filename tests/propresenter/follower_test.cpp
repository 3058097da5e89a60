#include "propresenter/follower.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "standins/propresenter_server.hpp"
#include "support/run_until.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using propresenter::Current;
using propresenter::Update;

std::string SlideJSON(const std::string& uuid, const std::string& text,
                      const std::string& notes = "") {
  return R"({"current":{"text":")" + text + R"(","notes":")" + notes + R"(","uuid":")" + uuid +
         R"("}})";
}
std::string IndexJSON(int index, const std::string& uuid = "p-1",
                      const std::string& name = "Sermon") {
  return R"({"presentation_index":{"index":)" + std::to_string(index) +
         R"(,"presentation_id":{"uuid":")" + uuid + R"(","name":")" + name + R"("}}})";
}
std::string Record(const std::string& url, const std::string& data) {
  return R"({"url":")" + url + R"(","data":)" + data + "}";
}

TEST(State, AppliesUpdates) {
  struct Row {
    std::string name;
    std::vector<Update> updates;
    Current want;
    bool tracked = false;  // the last update
    std::string err;       // the last update's
  };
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
    for (const auto& u : r.updates) last = st.apply(u);
    EXPECT_EQ(st.current(), r.want);
    EXPECT_EQ(last.tracked, r.tracked);
    EXPECT_EQ(last.err.message(), r.err);
  }
}

class Follower : public ::testing::Test {
 protected:
  void SetUp() override {
    pro.Set("/v1/status/slide", 200, SlideJSON("u1", "One"));
    pro.Set("/v1/presentation/slide_index", 200, IndexJSON(1));
    pro.Set("/v1/status/layers", 200, R"({"slide":true})");
  }
  propresenter::Client Make(std::string base = "") {
    propresenter::Client c = propresenter::New(base.empty() ? pro.url() : base);
    c.logf = [this](std::string_view l) { logs.emplace_back(l); };
    c.on_connect = [this](bool up) { connects.push_back(up); };
    c.settle = 80ms;
    c.stall_timeout = 10s;
    c.min_backoff = 5ms;
    c.max_backoff = 20ms;
    return c;
  }
  void Start(propresenter::Client c) {
    client = std::move(c);
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          result = co_await client.Run(ctx, [this](const Current& c) { changes.push_back(c); });
        },
        asio::detached);
  }
  bool Until(const std::function<bool()>& done) { return support::RunUntil(io, done); }
  bool Logged(const std::string& text) const {
    for (const auto& l : logs) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Stop() {
    ctx.Cancel();
    ASSERT_TRUE(Until([&] { return result.has_value(); }));
    EXPECT_EQ(*result, base::ErrCanceled());
  }

  asio::io_context io;
  standins::ProPresenterServer pro{io.get_executor()};
  base::Context ctx;
  propresenter::Client client;
  std::vector<std::string> logs;
  std::vector<bool> connects;
  std::vector<Current> changes;
  std::optional<base::Error> result;
};

TEST_F(Follower, ConnectsAndReportsAtOnce) {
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
  const auto& reqs = pro.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/v1/status/slide");
  EXPECT_EQ(reqs[1].target, "/v1/presentation/slide_index");
  EXPECT_EQ(reqs[2].target, "/v1/status/layers");
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].target, "/v1/status/updates");
  EXPECT_EQ(reqs[3].body,
            R"(["status/slide","presentation/slide_index","status/layers","timer/system_time"])");
  EXPECT_EQ(reqs[3].header("content-length"), "79");
  EXPECT_EQ(reqs[3].header("content-type"), "application/json");
  Stop();
  EXPECT_EQ(connects, (std::vector<bool>{true, false}));
  EXPECT_EQ(logs.size(), 1u) << "a cancelled follower logs nothing more";
}

TEST_F(Follower, SettlesBurstsAndDropsReversals) {
  auto c = Make();
  c.settle = 150ms;
  Start(std::move(c));
  ASSERT_TRUE(Until([&] { return changes.size() == 1 && pro.stream_open(); }));
  // A burst folds into one report of its end state.
  pro.Push(Record("status/slide", SlideJSON("u2", "Two")));
  pro.Push(Record("presentation/slide_index", IndexJSON(2)));
  ASSERT_TRUE(Until([&] { return changes.size() == 2; }));
  EXPECT_EQ(changes[1], (Current{.live = true,
                                 .uuid = "u2",
                                 .text = "Two",
                                 .index = 2,
                                 .presentation = "Sermon",
                                 .presentation_uuid = "p-1"}));
  // A change and its reversal within the settle time report nothing; the next change does.
  pro.Push(Record("status/slide", SlideJSON("u3", "Three")));
  pro.Push(Record("status/slide", SlideJSON("u2", "Two")));
  pro.Push(Record("status/other", "{}"));
  pro.Push(Record("status/layers", R"({"slide":false})"));
  ASSERT_TRUE(Until([&] { return changes.size() == 3; }));
  EXPECT_FALSE(changes[2].live);
  EXPECT_EQ(changes[2].uuid, "u2");
  Stop();
  EXPECT_EQ(changes.size(), 3u);
}

TEST_F(Follower, BadUpdatesAreLoggedAndTheConnectionGoesOn) {
  Start(Make());
  ASSERT_TRUE(Until([&] { return pro.stream_open(); }));
  pro.Push(Record("/v1/status/slide", R"({"current":{"text":7,"uuid":"u9"}})"));
  pro.Push(Record("status/layers", R"({"slide":true})"));
  ASSERT_TRUE(Until([&] { return changes.size() == 2; }));
  EXPECT_TRUE(
      Logged("propresenter: bad /v1/status/slide update: cannot decode number into "
             "current.text of type string"));
  EXPECT_EQ(changes[1].uuid, "u9");
  EXPECT_EQ(pro.streams_opened(), 1u);
  Stop();
}

TEST_F(Follower, ReconnectsAfterStallEndAndGarbage) {
  struct Row {
    std::string name;
    std::function<void(standins::ProPresenterServer&)> act;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"stall",
       [](standins::ProPresenterServer& p) {
         p.SetHeartbeat(false);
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
    p.Set("/v1/presentation/slide_index", 204, "");
    p.Set("/v1/status/layers", 200, R"({"slide":true})");
    logs.clear();
    connects.clear();
    changes.clear();
    auto c = Make(p.url());
    c.stall_timeout = 300ms;
    base::Context run;
    std::optional<base::Error> done;
    auto client_ptr = std::make_shared<propresenter::Client>(std::move(c));
    asio::co_spawn(
        io,
        [&, client_ptr]() -> asio::awaitable<void> {
          done = co_await client_ptr->Run(run, [&](const Current& cur) { changes.push_back(cur); });
        },
        asio::detached);
    ASSERT_TRUE(Until([&] { return p.stream_open(); }));
    r.act(p);
    ASSERT_TRUE(Until([&] { return p.streams_opened() == 2 && changes.size() == 2; }));
    EXPECT_TRUE(Logged(r.want)) << (logs.size() > 1 ? logs[1] : "");
    EXPECT_EQ(connects, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(changes[1], changes[0]) << "a reconnection reports what is on screen again";
    run.Cancel();
    ASSERT_TRUE(Until([&] { return done.has_value(); }));
  }
}

TEST_F(Follower, TheHeartbeatKeepsAStillScreenFollowedUntilItStops) {
  pro.heartbeat_every = 20ms;
  auto c = Make();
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

TEST_F(Follower, WithoutTheHeartbeatAQuietStreamIsCheckedByAsking) {
  pro.knows_heartbeat = false;
  auto c = Make();
  c.stall_timeout = 200ms;
  Start(std::move(c));
  ASSERT_TRUE(Until([&] { return changes.size() == 1 && pro.stream_open(); }));
  const auto posts = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : pro.requests()) {
      if (r.method == "POST") bodies.push_back(r.body);
    }
    return bodies;
  };
  const std::string without = R"(["status/slide","presentation/slide_index","status/layers"])";
  EXPECT_EQ(posts(), (std::vector<std::string>{
                         R"(["status/slide","presentation/slide_index","status/layers",)"
                         R"("timer/system_time"])",
                         without}));
  const auto asked = [&] {
    std::size_t n = 0;
    for (const auto& r : pro.requests()) n += r.target == "/v1/status/slide";
    return n;
  };
  // Quiet stretches are checked and found unchanged: the stream stays.
  ASSERT_TRUE(Until([&] { return asked() >= 4; }));
  EXPECT_EQ(pro.streams_opened(), 1u);
  EXPECT_EQ(changes.size(), 1u);

  // A change the stream never sent is found, reported, and the stream replaced.
  pro.Set("/v1/status/slide", 200, SlideJSON("u2", "Two"));
  ASSERT_TRUE(Until([&] { return changes.size() == 3; }));
  EXPECT_EQ(changes[1], (Current{.live = true,
                                 .uuid = "u2",
                                 .text = "Two",
                                 .index = 1,
                                 .presentation = "Sermon",
                                 .presentation_uuid = "p-1"}));
  EXPECT_EQ(changes[2], changes[1]);
  EXPECT_TRUE(Logged("propresenter: disconnected (stream missed an update), retrying in "));
  EXPECT_EQ(posts().back(), without) << "the refusal is remembered";
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) {
                            return l ==
                                   "propresenter: ProPresenter refused the timer/system_time "
                                   "heartbeat; quiet stretches are now checked by asking for the "
                                   "slide";
                          }),
            1);
  EXPECT_FALSE(Logged("stream stalled"));

  // A check that fails ends the stream as stalled.
  pro.Set("/v1/status/layers", 500, "");
  ASSERT_TRUE(Until([&] { return Logged("propresenter: disconnected (stream stalled)"); }));
  Stop();
}

TEST_F(Follower, FailedAttemptsNeverConnect) {
  struct Row {
    std::string name;
    std::function<void(standins::ProPresenterServer&)> setup;
    std::string want;
  };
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
    p.Set("/v1/status/slide", 200, SlideJSON("u1", "One"));
    p.Set("/v1/presentation/slide_index", 200, IndexJSON(1));
    p.Set("/v1/status/layers", 200, R"({"slide":true})");
    r.setup(p);
    logs.clear();
    connects.clear();
    auto client_ptr = std::make_shared<propresenter::Client>(Make(p.url()));
    base::Context run;
    std::optional<base::Error> done;
    asio::co_spawn(
        io,
        [&, client_ptr]() -> asio::awaitable<void> {
          done = co_await client_ptr->Run(run, [](const Current&) {});
        },
        asio::detached);
    ASSERT_TRUE(Until([&] { return logs.size() >= 3; }));
    EXPECT_TRUE(logs[0].starts_with(r.want)) << logs[0];
    EXPECT_TRUE(connects.empty());
    run.Cancel();
    ASSERT_TRUE(Until([&] { return done.has_value(); }));
  }
}

TEST_F(Follower, UnreachableBacksOffAndCancelReturnsAtOnce) {
  auto c = Make("http://127.0.0.1:9");
  c.min_backoff = 1h;
  c.max_backoff = 2h;
  Start(std::move(c));
  ASSERT_TRUE(Until([&] { return logs.size() == 1; }));
  EXPECT_TRUE(
      logs[0].starts_with("propresenter: disconnected (GET http://127.0.0.1:9/v1/status/slide"))
      << logs[0];
  EXPECT_TRUE(logs[0].find("retrying in 1h") != std::string::npos) << logs[0];
  Stop();
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_TRUE(connects.empty());
}

}  // namespace
