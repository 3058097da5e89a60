#include "control/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/wire_json.hpp"
#include "standins/notes_server.hpp"
#include "standins/propresenter_server.hpp"
#include "support/run_until.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using control::Settings;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pro.Set("/version", 200, R"({"name":"ProPresenter"})");
    pro.Set("/v1/status/slide", 200, R"({"current":{"text":"Welcome <all> & you","notes":"","uuid":"u1"}})");
    pro.Set("/v1/presentation/slide_index", 200,
            R"({"presentation_index":{"index":0,"presentation_id":{"uuid":"p","name":"S"}}})");
    pro.Set("/v1/status/layers", 200, R"({"slide":true})");
  }
  Settings Good() {
    Settings s;
    s.pro_url = pro.url();
    s.server_url = notes.url();
    s.church = "grace";
    return s;
  }
  template <class T>
  T Await(asio::awaitable<T> a) {
    return fakes::Await(io, std::move(a));
  }
  control::Status Status(control::Manager& m) { return Await(m.Status(base::Context())); }
  void Stop(control::Manager& m) { fakes::Await(io, m.Stop()); }
  bool Until(const std::function<bool()>& f) { return fakes::RunUntil(io, f); }
  std::size_t VersionRequests() const {
    std::size_t n = 0;
    for (const auto& r : pro.requests()) n += r.target == "/version";
    return n;
  }

  asio::io_context io;
  fakes::ProPresenterServer pro{io.get_executor()};
  fakes::NotesServer notes{io.get_executor()};
};

TEST_F(ManagerTest, SettingsAreNormalisedAndChecked) {
  struct Row {
    Settings in;
    std::string want_err;
    std::string want_pro, want_server, want_church;
  };
  const std::string church64(64, 'a');
  const std::vector<Row> rows = {
      {{" http://pro:50001// ", "\twss://notes.example/base/ ", " grace "}, "", "http://pro:50001",
       "wss://notes.example/base", "grace"},
      {{"HTTP://Pro:1", "HTTPS://n", "a-1"}, "", "HTTP://Pro:1", "HTTPS://n", "a-1"},
      {{"", "", ""}, "", "", "", ""},
      {{"", "", church64}, "", "", "", church64},
      {{"ftp://pro", "", ""}, R"(ProPresenter address: "ftp://pro" must start with http:// or https://)"},
      {{"", "tcp://n", ""},
       R"(server address: "tcp://n" must start with ws:// or wss:// or http:// or https://)"},
      {{"localhost:50001", "", ""}, R"(ProPresenter address: "localhost:50001" is not a valid address)"},
      {{"", "127.0.0.1:8787", ""}, R"(server address: "127.0.0.1:8787" is not a valid address)"},
      {{"", "http://", ""}, R"(server address: "http:" is not a valid address)"},
      {{"", "", church64 + "a"}, "church code may only contain lowercase letters, numbers and dashes"},
      {{"", "", "Grace"}, "church code may only contain lowercase letters, numbers and dashes"},
      {{"", "", "-grace"}, "church code may only contain lowercase letters, numbers and dashes"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in.pro_url + "|" + r.in.server_url + "|" + r.in.church);
    control::Manager m(io.get_executor(), Settings{"keep", "keep", "keep"});
    base::Error err = m.SetSettings(r.in);
    EXPECT_EQ(err.message(), r.want_err);
    const Settings got = Status(m).settings;
    if (r.want_err.empty()) {
      EXPECT_EQ(got.pro_url, r.want_pro);
      EXPECT_EQ(got.server_url, r.want_server);
      EXPECT_EQ(got.church, r.want_church);
    } else {
      EXPECT_EQ(got.church, "keep") << "a failed check changes nothing";
    }
  }
}

TEST_F(ManagerTest, TheTokenIsHeldApartAndNeverWrittenOut) {
  Settings initial = Good();
  initial.token = "from-launch";
  control::Manager m(io.get_executor(), initial);
  auto shown = [&] { return base::WireJSON(control::ToJSON(Status(m))); };
  EXPECT_TRUE(Status(m).settings.has_token);
  EXPECT_EQ(shown().find("from-launch"), std::string::npos);
  Settings s = Good();
  s.has_token = false;
  ASSERT_FALSE(m.SetSettings(s));
  EXPECT_TRUE(Status(m).settings.has_token) << "an empty token keeps the held one";
  s.token = "new-token";
  ASSERT_FALSE(m.SetSettings(s));
  EXPECT_EQ(shown().find("new-token"), std::string::npos);
  ASSERT_FALSE(m.Start());
  ASSERT_TRUE(Until([&] { return notes.accepted() == 1; }));
  EXPECT_EQ(notes.last()->header("authorization"), "Bearer new-token");
  Stop(m);

  control::Manager none(io.get_executor(), Good());
  Settings claims = Good();
  claims.has_token = true;
  ASSERT_FALSE(none.SetSettings(claims));
  EXPECT_FALSE(Status(none).settings.has_token);
}

TEST_F(ManagerTest, StartStopAndTheRunsStatus) {
  control::Manager m(io.get_executor(), Settings{pro.url(), "", ""});
  EXPECT_EQ(m.Start().message(), "set the server address and church code first");
  Stop(m);  // nothing runs: returns at once
  ASSERT_FALSE(m.SetSettings(Good()));
  ASSERT_FALSE(m.Start());
  EXPECT_EQ(m.Start().message(), "already running");
  ASSERT_TRUE(Until([&] {
    auto s = Status(m);
    return s.server.connected && s.propresenter.connected && s.slides_sent == 1;
  }));
  control::Status s = Status(m);
  EXPECT_TRUE(s.running);
  ASSERT_TRUE(s.slide);
  EXPECT_EQ(s.slide->id, "u1");
  EXPECT_NE(base::WireJSON(control::ToJSON(s)).find(R"("text":"Welcome \u003call\u003e \u0026 you")"),
            std::string::npos);
  const std::size_t probes = VersionRequests();
  Stop(m);
  s = Status(m);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.server.connected);
  EXPECT_EQ(s.slides_sent, 1) << "the last run's figures stay until the next start";
  EXPECT_EQ(VersionRequests(), probes + 1) << "idle again: the status probes";
  EXPECT_TRUE(s.propresenter.connected) << "as the probe found it";
  ASSERT_TRUE(notes.last()->ended);
  ASSERT_FALSE(notes.last()->texts().empty());
  EXPECT_TRUE(notes.last()->texts().back().starts_with(R"({"type":"service_ended")"));
}

TEST_F(ManagerTest, ARunThatCannotStartReportsWhy) {
  control::Manager m(io.get_executor(), Settings{"", "ftp://nowhere", "grace"});
  ASSERT_FALSE(m.Start());
  ASSERT_TRUE(Until([&] { return !Status(m).running; }));
  EXPECT_EQ(Status(m).server.error, "server URL must start with ws://, wss://, http:// or https://");
}

TEST_F(ManagerTest, EventsFoldIntoTheStatus) {
  Settings s = Good();
  s.selection = {"p", 1};
  control::Manager m(io.get_executor(), s);
  ASSERT_FALSE(m.Start());
  ASSERT_TRUE(Until([&] { return pro.stream_open() && Status(m).slides_sent == 1; }));
  pro.Push(R"({"url":"presentation/slide_index","data":{"presentation_index":{"index":1,"presentation_id":{"uuid":"p","name":"S"}}}})");
  pro.Push(R"({"url":"status/slide","data":{"current":{"text":"End","notes":"","uuid":"u2"}}})");
  ASSERT_TRUE(Until([&] { return Status(m).slides_sent == 2; }));
  pro.Push(R"({"url":"status/slide","data":{"current":{"text":"After","notes":"","uuid":"u3"}}})");
  pro.Push(R"({"url":"presentation/slide_index","data":{"presentation_index":{"index":2,"presentation_id":{"uuid":"p","name":"S"}}}})");
  ASSERT_TRUE(Until([&] { return Status(m).ended; }));
  pro.Push(R"({"url":"presentation/slide_index","data":{"presentation_index":{"index":0,"presentation_id":{"uuid":"p","name":"S"}}}})");
  ASSERT_TRUE(Until([&] { return Status(m).slides_sent == 3; }));
  EXPECT_FALSE(Status(m).ended) << "a slide after the end clears it";
  notes.Refuse(401);
  notes.Drop();
  ASSERT_TRUE(Until([&] { return Status(m).server.error == "server rejected the bridge token"; }));
  EXPECT_TRUE(Status(m).propresenter.error.empty());
  Stop(m);
}

TEST_F(ManagerTest, ProbesAtMostEveryThreeSecondsAndDropsLateAnswers) {
  control::Manager m(io.get_executor(), Good());
  control::Status s = Status(m);
  EXPECT_TRUE(s.propresenter.connected);
  EXPECT_EQ(VersionRequests(), 1u);
  Status(m);
  EXPECT_EQ(VersionRequests(), 1u) << "within 3 s of the last probe";

  fakes::ProPresenterServer other(io.get_executor());
  Settings moved = Good();
  moved.pro_url = other.url();
  ASSERT_FALSE(m.SetSettings(moved));
  s = Status(m);
  EXPECT_FALSE(s.propresenter.connected);
  EXPECT_EQ(s.propresenter.error, "ProPresenter is not answering at this address") << "404 for /version";
  EXPECT_EQ(s.propresenter.url, other.url());

  // A probe still out when a run starts, or when the address changes, is dropped.
  for (bool start : {true, false}) {
    SCOPED_TRACE(start);
    control::Manager late(io.get_executor(), Good());
    pro.Set("/version", fakes::ProAnswer{200, "application/json", "", fakes::ProAnswer::Send::kSilent});
    base::Context req;
    std::optional<control::Status> got;
    const std::size_t before = VersionRequests();
    asio::co_spawn(io, late.Status(req), [&](std::exception_ptr, control::Status st) { got = st; });
    ASSERT_TRUE(Until([&] { return VersionRequests() == before + 1; }));
    if (start) {
      ASSERT_FALSE(late.Start());
    } else {
      ASSERT_FALSE(late.SetSettings(moved));
    }
    req.Cancel();
    ASSERT_TRUE(Until([&] { return got.has_value(); }));
    EXPECT_TRUE(got->propresenter.error.empty()) << got->propresenter.error;
    pro.Set("/version", 200, "{}");
    Stop(late);
  }
}

TEST_F(ManagerTest, PushedAudioIsCutIntoChunksAcrossPushes) {
  control::Manager m(io.get_executor(), Good());
  // While idle: nothing is queued, the remainder is kept, and audio counts as flowing.
  m.PushAudio(std::vector<std::uint8_t>(3200 + 100, 1));
  EXPECT_TRUE(Status(m).audio_flowing);
  ASSERT_FALSE(m.Start());
  ASSERT_TRUE(Until([&] { return notes.accepted() == 1; }));
  m.PushAudio(std::vector<std::uint8_t>(4900, 2));  // 100 + 4900 = one chunk, 1800 left
  ASSERT_TRUE(Until([&] { return notes.last()->binary_count() == 1; }));
  m.PushAudio(std::vector<std::uint8_t>(1400, 3));
  ASSERT_TRUE(Until([&] { return notes.last()->binary_count() == 2; }));
  std::string first(100, '\1');
  first += std::string(3100, '\2');
  std::string second(1800, '\2');
  second += std::string(1400, '\3');
  std::vector<std::string> chunks;
  for (const auto& msg : notes.last()->messages) {
    if (!msg.text) chunks.push_back(msg.data);
  }
  EXPECT_TRUE(chunks == (std::vector<std::string>{first, second}));
  Stop(m);
}

TEST_F(ManagerTest, BrowsesLibrariesAndPresentations) {
  pro.Set("/v1/libraries", 200, R"([{"uuid":"L 1","name":"Sermons"},{"uuid":"L2","name":"Songs"}])");
  pro.Set("/v1/library/L%201", 200, R"({"items":[{"uuid":"a/b","name":"Grace"}]})");
  pro.Set("/v1/library/L2", 200, R"({"items":null})");
  pro.Set("/v1/presentation/a%2Fb", 200, R"({"presentation":{"id":{"uuid":"a/b","name":"Grace"},
    "groups":[{"name":"Intro","slides":[{"enabled":true,"notes":"","text":"One"},
                                        {"enabled":false,"notes":"","text":"Two"},
                                        {"enabled":true,"notes":"","text":"  \n"}]},
              {"name":"Close","slides":[{"enabled":true,"notes":"@blank:","text":" "},
                                        {"enabled":true,"notes":"@verse: Eph 2:8","text":"Four"}]}]}})");
  control::Manager m(io.get_executor(), Good());
  auto libs = Await(m.Libraries(base::Context()));
  ASSERT_TRUE(libs) << libs.error().message();
  EXPECT_EQ(base::WireJSON(control::ToJSON(*libs)),
            R"([{"uuid":"L 1","name":"Sermons","presentations":[{"uuid":"a/b","name":"Grace"}]},)"
            R"({"uuid":"L2","name":"Songs","presentations":[]}])");
  auto p = Await(m.Presentation(base::Context(), "a/b"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(base::WireJSON(control::ToJSON(*p)),
            R"({"uuid":"a/b","name":"Grace","slides":[)"
            R"({"index":0,"text":"One","extras":{},"enabled":true,"group":"Intro","sent":true},)"
            R"({"index":1,"text":"Two","extras":{},"enabled":false,"group":"Intro","sent":true},)"
            R"({"index":2,"text":"  \n","extras":{},"enabled":true,"group":"Intro","sent":false},)"
            R"({"index":3,"text":" ","extras":{"blank":""},"enabled":true,"group":"Close","sent":true},)"
            R"({"index":4,"text":"Four","extras":{"verse":"Eph 2:8"},"enabled":true,"group":"Close","sent":true}]})");

  pro.Set("/v1/libraries", 200, "null");
  libs = Await(m.Libraries(base::Context()));
  ASSERT_TRUE(libs);
  EXPECT_EQ(base::WireJSON(control::ToJSON(*libs)), "[]");
}

TEST_F(ManagerTest, BrowsingFailures) {
  pro.Set("/v1/libraries", 200,
          R"([{"uuid":"1"},{"uuid":"2"},{"uuid":"3"},{"uuid":"4"},{"uuid":"5"}])");
  for (const char* id : {"1", "2", "4", "5"}) pro.Set(std::string("/v1/library/") + id, 200, "{}");
  pro.Set("/v1/library/3", 500, "");
  control::Manager m(io.get_executor(), Good());
  EXPECT_EQ(Await(m.Libraries(base::Context())).error().message(),
            "ProPresenter answered HTTP 500 for /v1/library/3");
  EXPECT_EQ(Await(m.Presentation(base::Context(), "x y")).error().message(),
            "ProPresenter answered HTTP 404 for /v1/presentation/x%20y");
  pro.Set("/v1/presentation/bad", 200, R"({"presentation":{"groups":"no"}})");
  EXPECT_EQ(Await(m.Presentation(base::Context(), "bad")).error().message(),
            "unexpected presentation response: cannot decode string into presentation.groups of type array");
  pro.Set("/v1/libraries", 200, "{");
  EXPECT_TRUE(Await(m.Libraries(base::Context())).error().message().starts_with("unexpected libraries response: "));

  control::Manager gone(io.get_executor(), Settings{"http://127.0.0.1:9", "", ""});
  EXPECT_EQ(Await(gone.proGet(base::Context(), "/v1/playlists")).error().message(),
            "ProPresenter is not answering: check that it is open and its Network port is on");
  control::Manager unset(io.get_executor(), Settings{});
  const std::size_t before = pro.requests().size();
  EXPECT_EQ(Await(unset.Libraries(base::Context())).error().message(), "set the ProPresenter address first");
  EXPECT_EQ(pro.requests().size(), before);
}

TEST_F(ManagerTest, ListenersComeFromTheNotesServer) {
  notes.SetStats(200, R"({"listeners":3})");
  Settings s = Good();
  s.server_url = notes.url() + "/base/";
  s.church = "north-hill";
  {
    control::Manager m(io.get_executor(), s);  // taken as given, trailing slash included
    auto body = Await(m.Listeners(base::Context()));
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, R"({"listeners":3})");
    EXPECT_EQ(notes.connections().back()->target, "/base/api/v1/bridge/north-hill/stats");
    EXPECT_FALSE(notes.connections().back()->header("authorization").has_value());
  }
  s.token = "tok";
  control::Manager m(io.get_executor(), s);
  ASSERT_TRUE(Await(m.Listeners(base::Context())));
  EXPECT_EQ(notes.connections().back()->header("authorization"), "Bearer tok");
  notes.SetStats(401, "");
  EXPECT_EQ(Await(m.Listeners(base::Context())).error().message(), "the server rejected the bridge token");
  notes.SetStats(503, "");
  EXPECT_EQ(Await(m.Listeners(base::Context())).error().message(), "the server answered HTTP 503");
  control::Manager gone(io.get_executor(), Settings{"", "wss://127.0.0.1:9", "grace"});
  EXPECT_EQ(Await(gone.Listeners(base::Context())).error().message(), "the server is not answering");
  control::Manager unset(io.get_executor(), Settings{"", "", "grace"});
  EXPECT_EQ(Await(unset.Listeners(base::Context())).error().message(),
            "set the server address and church code first");
}

}  // namespace
