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
  // The slide text holds <, > and & so that the status JSON has something to escape, and its uuid
  // u1 is what later appears as the slide id.
  void SetUp() override {
    pro.Set("/version", 200, R"({"name":"ProPresenter"})");
    pro.Set("/v1/status/slide", 200,
            R"({"current":{"text":"Welcome <all> & you","notes":"","uuid":"u1"}})");
    pro.Set("/v1/presentation/slide_index", 200,
            R"({"presentation_index":{"index":0,"presentation_id":{"uuid":"p","name":"S"}}})");
    pro.Set("/v1/status/layers", 200, R"({"slide":true})");
  }
  // Settings with both addresses and the church code filled in, enough for Start to accept. The
  // token stays empty; tests about it set it themselves.
  Settings Good() {
    Settings s;
    s.pro_url = pro.url();
    s.server_url = notes.url();
    s.church = "grace";
    return s;
  }
  template <class T>
  T Await(asio::awaitable<T> a) {
    return support::Await(io, std::move(a));
  }
  // Not a pure read: on an idle manager with an address, a snapshot may itself send a /version
  // request. Tests that count requests must therefore count the snapshots they take too.
  control::Status Snapshot(control::Manager& m) { return Await(m.Snapshot(base::Context())); }
  void Stop(control::Manager& m) { support::Await(io, m.Stop()); }
  bool Until(const std::function<bool()>& f) { return support::RunUntil(io, f); }
  // Counts requests by exact target, so slide and layer requests do not disturb the comparison of
  // probe counts.
  std::size_t VersionRequests() const {
    std::size_t n = 0;
    for (const auto& r : pro.requests()) n += r.target == "/version";
    return n;
  }

  asio::io_context io;
  standins::ProPresenterServer pro{io.get_executor()};
  standins::NotesServer notes{io.get_executor()};
};

TEST_F(ManagerTest, SettingsAreNormalisedAndChecked) {
  // An empty want_err marks an accepted row. Refused rows leave the last three fields empty, and
  // those are not compared.
  struct Row {
    Settings in;
    std::string want_err;
    std::string want_pro, want_server, want_church;
  };
  const std::string church64(64, 'a');
  const std::vector<Row> rows = {
      {{" http://pro:50001// ", "\twss://notes.example/base/ ", " grace "},
       "",
       "http://pro:50001",
       "wss://notes.example/base",
       "grace"},
      {{"HTTP://Pro:1", "HTTPS://n", "a-1"}, "", "HTTP://Pro:1", "HTTPS://n", "a-1"},
      {{"", "", ""}, "", "", "", ""},
      {{"", "", church64}, "", "", "", church64},
      {{"ftp://pro", "", ""},
       R"(ProPresenter address: "ftp://pro" must start with http:// or https://)"},
      {{"", "tcp://n", ""},
       R"(server address: "tcp://n" must start with ws:// or wss:// or http:// or https://)"},
      {{"localhost:50001", "", ""},
       R"(ProPresenter address: "localhost:50001" is not a valid address)"},
      {{"", "127.0.0.1:8787", ""}, R"(server address: "127.0.0.1:8787" is not a valid address)"},
      {{"", "http://", ""}, R"(server address: "http:" is not a valid address)"},
      {{"", "", church64 + "a"},
       "church code may only contain lowercase letters, numbers and dashes"},
      {{"", "", "Grace"}, "church code may only contain lowercase letters, numbers and dashes"},
      {{"", "", "-grace"}, "church code may only contain lowercase letters, numbers and dashes"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in.pro_url + "|" + r.in.server_url + "|" + r.in.church);
    // A new manager for each row keeps rows independent. The constructor takes "keep" although
    // SetSettings would refuse it as an address, which makes an unchanged value easy to recognise.
    control::Manager m(io.get_executor(), Settings{"keep", "keep", "keep"});
    base::Error err = m.SetSettings(r.in);
    EXPECT_EQ(err.message(), r.want_err);
    const Settings got = Snapshot(m).settings;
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
  // The whole status as sent to a client, searched for the token text; the settings may reveal
  // has_token but not the value.
  auto shown = [&] { return base::WireJSON(control::ToJSON(Snapshot(m))); };
  EXPECT_TRUE(Snapshot(m).settings.has_token);
  EXPECT_EQ(shown().find("from-launch"), std::string::npos);
  Settings s = Good();
  // Clearing has_token while token is empty must not drop the held token: the flag is output, not
  // a command.
  s.has_token = false;
  ASSERT_FALSE(m.SetSettings(s));
  EXPECT_TRUE(Snapshot(m).settings.has_token) << "an empty token keeps the held one";
  s.token = "new-token";
  ASSERT_FALSE(m.SetSettings(s));
  EXPECT_EQ(shown().find("new-token"), std::string::npos);
  ASSERT_FALSE(m.Start());
  // The authorization header can be read only once the server has accepted a connection. It proves
  // that the replacement token, not the launch one, is used by the run.
  ASSERT_TRUE(Until([&] { return notes.accepted() == 1; }));
  EXPECT_EQ(notes.last()->header("authorization"), "Bearer new-token");
  Stop(m);

  control::Manager none(io.get_executor(), Good());
  Settings claims = Good();
  // The reverse case: claiming a token without supplying one must not make the status report one.
  claims.has_token = true;
  ASSERT_FALSE(none.SetSettings(claims));
  EXPECT_FALSE(Snapshot(none).settings.has_token);
}

TEST_F(ManagerTest, StartStopAndTheRunsStatus) {
  // Only the server address and church code are missing here, and the refusal names just those
  // two.
  control::Manager m(io.get_executor(), Settings{pro.url(), "", ""});
  EXPECT_EQ(m.Start().message(), "set the server address and church code first");
  Stop(m);  // nothing runs: returns at once
  ASSERT_FALSE(m.SetSettings(Good()));
  ASSERT_FALSE(m.Start());
  EXPECT_EQ(m.Start().message(), "already running");
  // Waits for all three conditions in one snapshot, since the two connections come up
  // independently and the first slide is sent after them.
  ASSERT_TRUE(Until([&] {
    auto s = Snapshot(m);
    return s.server.connected && s.propresenter.connected && s.slides_sent == 1;
  }));
  control::Status s = Snapshot(m);
  EXPECT_TRUE(s.running);
  ASSERT_TRUE(s.slide);
  EXPECT_EQ(s.slide->id, "u1");
  EXPECT_NE(
      base::WireJSON(control::ToJSON(s)).find(R"("text":"Welcome \u003call\u003e \u0026 you")"),
      std::string::npos);
  // Taken right before Stop, so the one extra request expected below belongs to the first idle
  // snapshot after it.
  const std::size_t probes = VersionRequests();
  Stop(m);
  s = Snapshot(m);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.server.connected);
  EXPECT_EQ(s.slides_sent, 1) << "the last run's figures stay until the next start";
  EXPECT_EQ(VersionRequests(), probes + 1) << "idle again: the status probes";
  EXPECT_TRUE(s.propresenter.connected) << "as the probe found it";
  // Stopping sends service_ended as the last text message before the connection ends.
  ASSERT_TRUE(notes.last()->ended);
  ASSERT_FALSE(notes.last()->texts().empty());
  EXPECT_TRUE(notes.last()->texts().back().starts_with(R"({"type":"service_ended")"));
}

TEST_F(ManagerTest, ARunThatCannotStartReportsWhy) {
  // The constructor accepts the ftp address unchecked, and Start checks only that the needed
  // fields are present. The failure therefore appears later, as a run that ends by itself and
  // leaves its reason in server.error.
  control::Manager m(io.get_executor(), Settings{"", "ftp://nowhere", "grace"});
  ASSERT_FALSE(m.Start());
  ASSERT_TRUE(Until([&] { return !Snapshot(m).running; }));
  EXPECT_EQ(Snapshot(m).server.error,
            "server URL must start with ws://, wss://, http:// or https://");
}

TEST_F(ManagerTest, EventsFoldIntoTheStatus) {
  Settings s = Good();
  // Selects presentation "p" with index 1, matching the uuid in the pushed events. Moving on to
  // index 2 is what ends the service below.
  s.selection = {"p", 1};
  control::Manager m(io.get_executor(), s);
  ASSERT_FALSE(m.Start());
  // The stream must be open before the first Push, and the initial slide must be counted so that
  // the next one makes exactly 2.
  ASSERT_TRUE(Until([&] { return pro.stream_open() && Snapshot(m).slides_sent == 1; }));
  pro.Push(
      R"({"url":"presentation/slide_index","data":{"presentation_index":{"index":1,"presentation_id":{"uuid":"p","name":"S"}}}})");
  // The index is pushed before the slide text, and the count is awaited before moving on, so u2 is
  // known to be sent while index 1 is current.
  pro.Push(R"({"url":"status/slide","data":{"current":{"text":"End","notes":"","uuid":"u2"}}})");
  ASSERT_TRUE(Until([&] { return Snapshot(m).slides_sent == 2; }));
  pro.Push(R"({"url":"status/slide","data":{"current":{"text":"After","notes":"","uuid":"u3"}}})");
  pro.Push(
      R"({"url":"presentation/slide_index","data":{"presentation_index":{"index":2,"presentation_id":{"uuid":"p","name":"S"}}}})");
  ASSERT_TRUE(Until([&] { return Snapshot(m).ended; }));
  pro.Push(
      R"({"url":"presentation/slide_index","data":{"presentation_index":{"index":0,"presentation_id":{"uuid":"p","name":"S"}}}})");
  ASSERT_TRUE(Until([&] { return Snapshot(m).slides_sent == 3; }));
  EXPECT_FALSE(Snapshot(m).ended) << "a slide after the end clears it";
  // Refuse comes before Drop so that the reconnection attempt already meets the 401; in the other
  // order it could succeed first.
  notes.Refuse(401);
  notes.Drop();
  ASSERT_TRUE(
      Until([&] { return Snapshot(m).server.error == "server rejected the bridge token"; }));
  // A fault on the server side must not spill into the other connection's status.
  EXPECT_TRUE(Snapshot(m).propresenter.error.empty());
  Stop(m);
}

TEST_F(ManagerTest, ProbesAtMostEveryThreeSecondsAndDropsLateAnswers) {
  control::Manager m(io.get_executor(), Good());
  control::Status s = Snapshot(m);
  EXPECT_TRUE(s.propresenter.connected);
  EXPECT_EQ(VersionRequests(), 1u);
  Snapshot(m);
  EXPECT_EQ(VersionRequests(), 1u) << "within 3 s of the last probe";

  standins::ProPresenterServer other(io.get_executor());
  other.Set("/version", 404, "");
  Settings moved = Good();
  moved.pro_url = other.url();
  // A new address makes the next snapshot probe at once, although less than 3 s have passed since
  // the last probe.
  ASSERT_FALSE(m.SetSettings(moved));
  s = Snapshot(m);
  EXPECT_FALSE(s.propresenter.connected);
  EXPECT_EQ(s.propresenter.error, "ProPresenter is not answering at this address")
      << "404 for /version";
  EXPECT_EQ(s.propresenter.url, other.url());

  // A probe still out when a run starts, or when the address changes, is dropped.
  for (bool start : {true, false}) {
    SCOPED_TRACE(start);
    // A fresh manager has no earlier probe, so its first snapshot is sure to send one. The silent
    // answer set next keeps that probe waiting.
    control::Manager late(io.get_executor(), Good());
    pro.Set("/version",
            standins::ProAnswer{200, "application/json", "", standins::ProAnswer::Send::kSilent});
    // The spawned snapshot uses req, got and late by reference or pointer, so the loop body waits
    // for got before they go out of scope.
    base::Context req;
    std::optional<control::Status> got;
    const std::size_t before = VersionRequests();
    asio::co_spawn(io, late.Snapshot(req),
                   [&](std::exception_ptr, control::Status st) { got = st; });
    // The request must have reached the server before Start or SetSettings runs, otherwise the
    // probe would not be overtaken by the change.
    ASSERT_TRUE(Until([&] { return VersionRequests() == before + 1; }));
    if (start) {
      ASSERT_FALSE(late.Start());
    } else {
      ASSERT_FALSE(late.SetSettings(moved));
    }
    // Cancelling ends the silent probe with a failure. The empty error expected below shows that
    // this outdated result was not recorded.
    req.Cancel();
    ASSERT_TRUE(Until([&] { return got.has_value(); }));
    EXPECT_TRUE(got->propresenter.error.empty()) << got->propresenter.error;
    pro.Set("/version", 200, "{}");
    Stop(late);
  }
}

TEST_F(ManagerTest, EmptyingTheProPresenterAddressClearsWhatTheProbeFound) {
  Settings gone = Good();
  // An address where no answer is expected, so that the first snapshot stores an error for the
  // empty address to clear.
  gone.pro_url = "http://127.0.0.1:9";
  control::Manager m(io.get_executor(), gone);
  ASSERT_EQ(Snapshot(m).propresenter.error, "ProPresenter is not answering at this address");
  Settings unset = Good();
  unset.pro_url = "";
  ASSERT_FALSE(m.SetSettings(unset));
  // Counts requests to every target, so a request other than /version would be noticed too.
  const std::size_t before = pro.requests().size();
  const control::Status s = Snapshot(m);
  EXPECT_EQ(s.propresenter.url, "");
  EXPECT_FALSE(s.propresenter.connected);
  EXPECT_EQ(s.propresenter.error, "") << "no address, nothing to report";
  // An empty error is left out of the JSON altogether, not written as an empty string.
  EXPECT_EQ(base::WireJSON(control::ToJSON(s.propresenter)), R"({"url":"","connected":false})");
  EXPECT_EQ(pro.requests().size(), before) << "no probe without an address";
}

TEST_F(ManagerTest, PushedAudioIsCutIntoChunksAcrossPushes) {
  control::Manager m(io.get_executor(), Good());
  // While idle: nothing is queued, the remainder is kept, and audio counts as flowing.
  m.PushAudio(std::vector<std::uint8_t>(3200 + 100, 1));
  EXPECT_TRUE(Snapshot(m).audio_flowing);
  // Of the 3300 idle bytes, the full 3200-byte chunk is not sent later; only the 100 left over
  // carry into the run.
  ASSERT_FALSE(m.Start());
  ASSERT_TRUE(Until([&] { return notes.accepted() == 1; }));
  m.PushAudio(std::vector<std::uint8_t>(4900, 2));  // 100 + 4900 = one chunk, 1800 left
  ASSERT_TRUE(Until([&] { return notes.last()->binary_count() == 1; }));
  m.PushAudio(std::vector<std::uint8_t>(1400, 3));
  ASSERT_TRUE(Until([&] { return notes.last()->binary_count() == 2; }));
  // Each push has its own fill byte, so the chunks show where every part came from: 100 ones and
  // 3100 twos, then 1800 twos and 1400 threes.
  std::string first(100, '\1');
  first += std::string(3100, '\2');
  std::string second(1800, '\2');
  second += std::string(1400, '\3');
  std::vector<std::string> chunks;
  for (const auto& msg : notes.last()->messages) {
    if (!msg.text) chunks.push_back(msg.data);
  }
  // Compared inside EXPECT_TRUE so that a failure does not print thousands of raw bytes.
  EXPECT_TRUE(chunks == (std::vector<std::string>{first, second}));
  Stop(m);
}

TEST_F(ManagerTest, TheRunsAudioHealthAndCountsInTheStatus) {
  control::Manager m(io.get_executor(), Good());
  control::Status s = Snapshot(m);
  EXPECT_FALSE(s.audio_health);
  EXPECT_FALSE(s.summary);
  EXPECT_FALSE(m.AudioLevels().state);
  ASSERT_FALSE(m.Start());
  // The slide on screen has reached the notes server.
  ASSERT_TRUE(Until([&] { return Snapshot(m).summary->slides_sent == 1; }));
  s = Snapshot(m);
  ASSERT_TRUE(s.audio_health) << "a run that has heard nothing yet";
  EXPECT_EQ(s.audio_health->state, "ok");
  EXPECT_FALSE(s.audio_health->peak_dbfs);

  // 2 s of zeros, pushed as the app pushes them: chunk by chunk.
  for (int i = 1; i <= 20; ++i) {
    // One chunk of 3200 bytes stands for 0.1 s, so 20 of them make the 2 s reported as
    // seconds_sent.
    m.PushAudio(std::vector<std::uint8_t>(3200, 0));
    // Waiting for sequence number i before the next push keeps the chunks from piling up, so none
    // should be dropped.
    ASSERT_TRUE(Until([&] {
      const control::Levels l = m.AudioLevels();
      return !l.levels.empty() && l.levels.back().seq == i;
    }));
  }
  const control::Levels l = m.AudioLevels();
  EXPECT_EQ(l.state, "no_signal");
  // Ten levels of 0.1 s each are kept; after chunk 20 they run from 11 to 20. Zero samples have no
  // finite decibel value and are reported as -100.
  ASSERT_EQ(l.levels.size(), 10u) << "the last second";
  EXPECT_EQ(l.levels.front().seq, 11);
  EXPECT_EQ(l.levels.back().peak_dbfs, -100);
  // Levels can be ready before the chunk has been sent, so the sent count needs its own wait.
  ASSERT_TRUE(Until([&] { return Snapshot(m).audio_health->chunks_sent == 20; }));
  s = Snapshot(m);
  const control::AudioHealth& h = *s.audio_health;
  EXPECT_EQ(h.state, "no_signal");
  EXPECT_EQ(h.advice,
            "check the microphone permission (README), the mute switch and the input device");
  EXPECT_LT(std::chrono::system_clock::now() - h.since, 10s);
  EXPECT_EQ(h.peak_dbfs, -100);
  EXPECT_EQ(h.rms_dbfs, -100);
  EXPECT_EQ(h.rms_3s_dbfs, -100);
  EXPECT_EQ(h.clipped_chunks_last_minute, 0);
  EXPECT_EQ(h.chunks_dropped, 0);
  EXPECT_EQ(h.seconds_sent, 2);
  ASSERT_TRUE(s.summary);
  EXPECT_EQ(s.summary->slides_sent, 1);
  EXPECT_EQ(s.summary->audio_chunks_produced, 20);
  EXPECT_EQ(s.summary->audio_sent_percent, 100);
  EXPECT_EQ(s.summary->server_reconnections, 0);
  EXPECT_FALSE(s.summary->service_ended_at);
  // Every earlier key stays where it was; the new ones follow.
  const std::string json = base::WireJSON(control::ToJSON(s));
  // Needs no check of its own: if the key were missing, npos would fail the comparison with health
  // below.
  const auto settings = json.find(R"(,"settings":{)");
  const auto health = json.find(R"(,"audio_health":{"state":"no_signal","since":")");
  const auto summary = json.find(R"(,"summary":{"started_at":")");
  ASSERT_NE(health, std::string::npos) << json;
  ASSERT_NE(summary, std::string::npos) << json;
  EXPECT_LT(settings, health);
  EXPECT_LT(health, summary);
  EXPECT_NE(json.find(R"("peak_dbfs":-100,"rms_dbfs":-100,"rms_3s_dbfs":-100,)"
                      R"("clipped_chunks_last_minute":0,"chunks_sent":20,"chunks_dropped":0,)"
                      R"("seconds_sent":2})"),
            std::string::npos)
      << json;
  // The match stops before the number of seconds, which depends on how long the test took.
  EXPECT_NE(json.find(R"("reconnections":{"server":0,"propresenter":0},"audio_state_seconds":)"
                      R"({"no_signal":)"),
            std::string::npos)
      << json;

  Stop(m);
  // Health describes a live run and disappears with it, while the summary outlives the run and
  // gains its end time.
  s = Snapshot(m);
  EXPECT_FALSE(s.audio_health) << "no run, no audio health";
  EXPECT_FALSE(m.AudioLevels().state);
  EXPECT_TRUE(m.AudioLevels().levels.empty());
  ASSERT_TRUE(s.summary) << "the last run's counts stay until the next start";
  EXPECT_TRUE(s.summary->service_ended_at) << "the stop ended the service";
  EXPECT_EQ(s.summary->audio_chunks_sent, 20);
}

}  // namespace
