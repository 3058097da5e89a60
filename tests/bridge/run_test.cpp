/*
 * Checks how the bridge builds its URLs, names the server's refusals and behaves over a whole run,
 * from the first dial to the close frame. The URL and refusal tests walk tables of rows, while the
 * run tests start a bridge from a configuration and turn the io loop until a condition holds.
 * RunTest cases reach a fake notes server through the configuration's dialer; RunOnLoopback cases
 * reach a listening one through its URL. Logs and events pile up in the harness for the length of
 * a test, so tests that loop over rows clear what they count before the next start.
 */
#include "bridge/run.hpp"

#include <gtest/gtest.h>

#include "audio/file_source.hpp"
#include "audio/push_source.hpp"
#include "standins/notes_server.hpp"
#include "standins/process.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(BridgeURL, BuildsTheEndpoint) {
  struct Row {
    std::string server, church, want;
  };
  // The church is escaped as a single path segment: the slash in "a/b;c,d?e%f" becomes %2F, so it
  // can't add a path level, and its question mark becomes %3F, so it can't open a query. A query
  // already in the server address moves behind the whole path, as ?k=v does. Trailing slashes of
  // the base are dropped, however many there are.
  const Row rows[] = {
      {"http://host:8787", "demo", "ws://host:8787/api/v1/bridge/demo"},
      {"https://host/base/", "demo", "wss://host/base/api/v1/bridge/demo"},
      {"wss://host/base///", "demo", "wss://host/base/api/v1/bridge/demo"},
      {"ws://host", "north hill", "ws://host/api/v1/bridge/north%20hill"},
      {"WS://host:1/x?k=v", "a/b;c,d?e%f", "ws://host:1/x/api/v1/bridge/a%2Fb%3Bc%2Cd%3Fe%25f?k=v"},
      {"ws://host", "-_.~$&+:=@", "ws://host/api/v1/bridge/-_.~$&+:=@"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.server + " " + r.church);
    auto got = bridge::bridgeURL(r.server, r.church);
    // The result holds either a URL or an error, so it is tested before it is dereferenced.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, r.want);
  }
  // The statistics live beside the endpoint, over HTTP.
  EXPECT_EQ(*bridge::statsURL("wss://host/base/", "north hill"),
            "https://host/base/api/v1/bridge/north%20hill/stats");
  // The scheme maps back by security: wss gives https above, and plain http stays http.
  EXPECT_EQ(*bridge::statsURL("http://host:1", "demo"), "http://host:1/api/v1/bridge/demo/stats");
  EXPECT_EQ(bridge::statsURL("ftp://host", "demo").error().message(),
            "server URL must start with ws://, wss://, http:// or https://");
}

TEST(BridgeURL, RefusesUnusableAddresses) {
  struct Row {
    std::string server, church, want;
  };
  const std::string scheme = "server URL must start with ws://, wss://, http:// or https://";
  // The first row is wrong twice, in scheme and in church, and expects the scheme message: the
  // scheme is checked first. "localhost:8787" reads as a URL whose scheme is "localhost", so it
  // fails on the scheme and not on parsing.
  const Row rows[] = {
      {"ftp://host", "", scheme},
      {"", "demo", scheme},
      {"localhost:8787", "demo", scheme},
      {"ws://host", "", "church is required"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.server);
    auto got = bridge::bridgeURL(r.server, r.church);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.want);
  }
  // The error equals the sentinel itself, so callers can compare errors without matching text.
  EXPECT_EQ(bridge::bridgeURL("ws://host", "").error(), bridge::ErrChurchRequired());
  // A URL scheme can't begin with a digit, so this address fails in the parser, unlike
  // "localhost:8787" above, and gets the other message.
  auto bad = bridge::bridgeURL("127.0.0.1:8787", "demo");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("bad server URL: ")) << bad.error().message();
}

TEST(Refusal, NamesTheServersRefusals) {
  EXPECT_EQ(bridge::Refusal(401), bridge::ErrTokenRefused());
  EXPECT_EQ(bridge::Refusal(409), bridge::ErrOtherBridge());
  // An empty error means the status has no sentinel of its own; 403 is not treated as a refused
  // token.
  for (int other : {0, 200, 403, 503}) EXPECT_FALSE(bridge::Refusal(other)) << other;
}

// Whole runs against the notes server without a socket.
class RunTest : public ::testing::Test, protected support::RunHarness {};

// Whole runs against the loopback notes server, where the point is what crosses the network.
class RunOnLoopback : public ::testing::Test, protected support::RunHarness {};

// An unusable address can't heal by waiting, so the run ends with the error before it dials, logs
// or reports anything. A refusal by the server is retried instead.
TEST_F(RunTest, FailsAtOnceOnAnUnusableAddress) {
  auto cfg = Cfg();
  cfg.server_url = "ftp://host";
  auto run = Start(cfg);
  ASSERT_TRUE(Finished(*run));
  EXPECT_EQ(run->result->message(),
            "server URL must start with ws://, wss://, http:// or https://");
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(fake.dialed.empty());
}

TEST_F(RunOnLoopback, SendsTheTokenOnlyWhenSet) {
  // The empty token must leave the header out altogether, not send a bearer header with nothing
  // behind it.
  for (const std::string token : {"s3cret", ""}) {
    SCOPED_TRACE(token);
    standins::NotesServer srv(io.get_executor());
    auto cfg = Cfg(srv.url() + "/base/", "north hill");
    cfg.token = token;
    events.clear();
    auto run = Start(cfg);
    ASSERT_TRUE(Connected());
    EXPECT_EQ(srv.last()->target, "/base/api/v1/bridge/north%20hill");
    auto auth = srv.last()->header("authorization");
    if (token.empty()) {
      EXPECT_FALSE(auth.has_value());
    } else {
      EXPECT_EQ(auth, "Bearer s3cret");
    }
    // The client offers neither extensions, such as compression, nor a subprotocol.
    EXPECT_FALSE(srv.last()->header("sec-websocket-extensions").has_value());
    EXPECT_FALSE(srv.last()->header("sec-websocket-protocol").has_value());
    ASSERT_TRUE(Stop(*run));
  }
  // The logs are not cleared between the rows, so this looks at the lines of both runs.
  for (const auto& l : logs) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

// The handshake's refusals, as the server sends them, become the run's sentinel errors.
TEST_F(RunOnLoopback, DialServerNamesTheServersRefusals) {
  struct Row {
    int status;
    base::Error want;  // by identity, or none
    std::string want_text;
  };
  const Row rows[] = {
      {401, bridge::ErrTokenRefused(), "server rejected the bridge token"},
      {409, bridge::ErrOtherBridge(),
       "another bridge is already connected for this church; stop it first (only one bridge may "
       "run per church)"},
      {500, base::Error(), "websocket handshake refused: HTTP 500"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status);
    standins::NotesServer srv(io.get_executor());
    srv.Refuse(r.status, "no");
    const base::Context ctx;
    const std::string endpoint = srv.url() + "/api/v1/bridge/demo";
    const std::string token = "t";
    const net::DialOptions opts;
    // Drives the io loop until the dial is done. The arguments are named locals, so they outlive
    // the coroutine even if it keeps references to them.
    auto dial = support::AwaitFor(io, bridge::DialServer(ctx, endpoint, token, opts));
    ASSERT_TRUE(dial.has_value());
    // A refused handshake yields no connection, but still reports the HTTP status next to the
    // error.
    EXPECT_FALSE(dial->conn);
    EXPECT_EQ(dial->status, r.status);
    EXPECT_EQ(dial->err.message(), r.want_text);
    // A default error is false, so the 500 row is held to its text alone.
    if (r.want) {
      EXPECT_EQ(dial->err, r.want);
    }
  }
}

TEST_F(RunTest, CancelWhileConnectedClosesWithOptionalServiceEnded) {
  for (bool end_on_exit : {true, false}) {
    SCOPED_TRACE(end_on_exit);
    support::FakeNotes notes(io.get_executor());
    auto cfg = Cfg();
    cfg.dialer = notes.dialer();
    cfg.end_on_exit = end_on_exit;
    events.clear();
    auto run = Start(cfg);
    ASSERT_TRUE(Connected());
    run->ctx.Cancel();
    // The run's result and the end of the connection on the server's side are separate events, so
    // both are awaited before the frames are read.
    ASSERT_TRUE(Until([&] { return run->result.has_value() && notes.last()->ended(); }));
    // The result is present but holds an empty error: a cancelled run counts as a normal end.
    EXPECT_FALSE(*run->result);
    auto texts = notes.last()->texts();
    if (end_on_exit) {
      ASSERT_EQ(texts.size(), 1u);
      // The time between these two ends changes with each run, so only the fixed head and tail are
      // compared. The tail also shows that the time is in UTC.
      EXPECT_TRUE(texts[0].starts_with(R"({"type":"service_ended","data":{"at":")")) << texts[0];
      EXPECT_TRUE(texts[0].ends_with(R"(Z"}})")) << texts[0];
    } else {
      EXPECT_TRUE(texts.empty());
    }
    EXPECT_EQ(notes.last()->close_code, 1000);
    EXPECT_EQ(notes.last()->close_reason, "bridge stopping");
    // One dial in all: the close that follows a cancel must not set off a reconnection.
    EXPECT_EQ(notes.dialed.size(), 1u);
  }
}

TEST_F(RunTest, ShutdownStopsTheRunAndThePump) {
  auto push = std::make_shared<audio::PushSource>(io.get_executor());
  auto cfg = Cfg();
  cfg.audio = push;
  cfg.end_on_exit = true;
  auto run = Start(cfg);
  ASSERT_TRUE(Connected());
  push->Push(audio::Chunk(3200, 7));
  // Waits for the chunk to arrive, so that audio is known to be flowing when the shutdown comes.
  ASSERT_TRUE(Until([&] { return fake.last()->binaries().size() == 1; }));
  fake.last()->SendText(R"({"type":"shutdown","data":{"reason":"x"}})");
  ASSERT_TRUE(Finished(*run));
  EXPECT_FALSE(*run->result);
  ASSERT_TRUE(Until([&] { return fake.last()->ended(); }));
  EXPECT_EQ(fake.last()->close_code, 1000);
  EXPECT_EQ(fake.last()->close_reason, "stopped by server");
  // The configuration asks for service_ended on exit, but a stop ordered by the server overrides
  // that.
  EXPECT_TRUE(fake.last()->texts().empty()) << "no service_ended after a shutdown";
  EXPECT_EQ(Logged("server asked the bridge to stop"), 1u);
  // A requested stop is not a lost connection: there is no disconnect line, no retry and no
  // server-down event.
  EXPECT_EQ(Logged("disconnected"), 0u);
  EXPECT_EQ(fake.dialed.size(), 1u);
  EXPECT_EQ(Count(bridge::EventKind::kServer, false), 0u);
}

// The read limit of a real WebSocket: a message one byte over it is refused with 1009.
TEST_F(RunOnLoopback, ReadLimit) {
  struct Row {
    std::string name;
    std::vector<std::string> texts;
    int want_code;
    std::string want_reason;
  };
  // The limit is 32768 bytes, and the close reason names the first size that is too big, 32769. In
  // the second row 32768 spaces are read and ignored, and the shutdown behind them still works,
  // which shows that the connection survived the largest message.
  const std::vector<Row> rows = {
      {"oversize", {std::string(32769, 'x')}, 1009, "read limited at 32769 bytes"},
      {"largest allowed",
       {std::string(32768, ' '), R"({"type":"shutdown"})"},
       1000,
       "stopped by server"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    standins::NotesServer srv(io.get_executor());
    events.clear();
    auto run = Start(Cfg(srv.url()));
    ASSERT_TRUE(Connected());
    for (const auto& text : r.texts) srv.SendText(text);
    // Looks at the first connection by index, because after a 1009 the bridge dials again and the
    // last connection would be a new one.
    ASSERT_TRUE(Until([&] { return srv.connections()[0]->ended; }));
    EXPECT_EQ(srv.connections()[0]->close_code, r.want_code);
    EXPECT_EQ(srv.connections()[0]->close_reason, r.want_reason);
    if (r.want_code == 1009) {
      // A lost connection: the bridge comes back.
      ASSERT_TRUE(Connected(2));
      EXPECT_GE(Logged("server: disconnected (connection closed), retrying in "), 1u);
      // After an oversize message the run would go on reconnecting, so it has to be cancelled;
      // after a shutdown it finishes by itself.
      run->ctx.Cancel();
    }
    ASSERT_TRUE(Finished(*run));
  }
}

// Only a text "shutdown" envelope means anything; a message over the read limit ends the
// connection.
TEST_F(RunTest, IgnoredMessagesChangeNothing) {
  struct Row {
    std::string name;
    std::vector<std::pair<bool, std::string>> sends;  // {text, data}
    int want_code;
    std::string want_reason;
  };
  const std::string shutdown = R"({"type":"shutdown"})";
  // A shutdown sent as binary, text that is not JSON, a type in the wrong case, an unknown type
  // and JSON that is no object.
  const std::vector<std::pair<bool, std::string>> ignored = {
      {false, shutdown},
      {true, "not json"},
      {true, R"({"type":"Shutdown"})"},
      {true, R"({"type":"hello","data":1})"},
      {true, "[1,2]"},
  };
  // Copies the ignored messages and adds the one that decides the outcome, so each row sends six.
  auto then = [&](bool text, std::string data) {
    auto sends = ignored;
    sends.emplace_back(text, std::move(data));
    return sends;
  };
  // The oversize row is the sharper check: had one of the ignored messages counted as a shutdown,
  // the connection would have closed with 1000 before the 1009 could happen.
  const std::vector<Row> rows = {
      {"ignored then oversize", then(true, std::string(32769, ' ')), 1009,
       "read limited at 32769 bytes"},
      {"ignored then shutdown", then(true, shutdown), 1000, "stopped by server"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    support::FakeNotes notes(io.get_executor());
    auto cfg = Cfg();
    cfg.dialer = notes.dialer();
    events.clear();
    logs.clear();
    auto run = Start(cfg);
    ASSERT_TRUE(Connected());
    for (const auto& [text, data] : r.sends) {
      if (text) {
        notes.last()->SendText(data);
      } else {
        notes.last()->SendBinary(data);
      }
    }
    ASSERT_TRUE(Until([&] { return notes.connections[0]->ended(); }));
    EXPECT_EQ(notes.connections[0]->close_code, r.want_code);
    EXPECT_EQ(notes.connections[0]->close_reason, r.want_reason);
    if (r.want_code == 1009) {
      // A lost connection: the bridge comes back.
      ASSERT_TRUE(Connected(2));
      EXPECT_EQ(Logged("server: disconnected (connection closed), retrying in "), 1u);
      run->ctx.Cancel();
    }
    ASSERT_TRUE(Finished(*run));
    EXPECT_FALSE(*run->result);
  }
}

TEST_F(RunTest, RefusalsAreRetriedWithTheirMessages) {
  struct Row {
    int status;
    std::string want;
  };
  const Row rows[] = {
      {401, "server rejected the bridge token"},
      {409,
       "another bridge is already connected for this church; stop it first (only one bridge may "
       "run per church)"},
      {500, "websocket handshake refused: HTTP 500"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status);
    support::FakeNotes notes(io.get_executor());
    notes.Refuse(r.status);
    events.clear();
    logs.clear();
    auto cfg = Cfg();
    cfg.dialer = notes.dialer();
    auto run = Start(cfg);
    // Three failures show that the run keeps retrying and does not give up after the first
    // refusal.
    ASSERT_TRUE(Until([&] { return Count(bridge::EventKind::kServer, false) >= 3; }));
    for (const auto& e : events) EXPECT_EQ(e.err, r.want);
    EXPECT_GE(Logged("server: disconnected (" + r.want + "), retrying in "), 1u) << logs[0];
    // Zero lifts the refusal, and the same run must then connect without being restarted.
    notes.Refuse(0);
    ASSERT_TRUE(Connected());
    ASSERT_TRUE(Until([&] { return Connections() == 1; }));
    EXPECT_EQ(Logged("server: connected to ws://notes.invalid/api/v1/bridge/demo"), 1u);
    ASSERT_TRUE(Stop(*run));
  }
}

// With nothing owed to the server; a stop that owes it the end of the service tries a few seconds
// longer (end_of_service_test).
TEST_F(RunTest, CancelWhileWaitingReturnsAtOnce) {
  auto cfg = Cfg();
  // With both bounds at one hour the retry can't come due within the test, so a run that finishes
  // must have been woken by the cancel.
  cfg.min_backoff = cfg.max_backoff = 1h;
  cfg.end_on_exit = false;
  fake.Refuse(401);
  auto run = Start(cfg);
  ASSERT_TRUE(Until([&] { return Count(bridge::EventKind::kServer, false) == 1; }));
  EXPECT_EQ(Logged("retrying in 1h"), 1u);
  ASSERT_TRUE(Stop(*run));
  EXPECT_FALSE(*run->result);
  EXPECT_EQ(fake.dialed.size(), 1u);
  EXPECT_EQ(Count(bridge::EventKind::kServer, false), 1u);
}

// Audio produced during an outage: the first 20 chunks wait and go out first on reconnection.
TEST_F(RunTest, AudioQueueKeepsTheFirstTwentyChunksOfAnOutage) {
  const support::TempDir tmp;
  const std::string dir = tmp.path();
  std::string pcm;
  // Each chunk is 3200 bytes filled with its own number, so the received bytes tell which chunks
  // were kept and in what order.
  for (int i = 0; i < 30; ++i) pcm += std::string(3200, static_cast<char>(i));
  standins::WriteFile(dir + "/a.raw", pcm);
  // The huge speed makes the file play out almost at once instead of in real time.
  auto file = audio::OpenFile(dir + "/a.raw", audio::FileOptions{.speed = 1e6});
  ASSERT_TRUE(file);
  auto cfg = Cfg();
  cfg.audio = std::shared_ptr<audio::Source>(std::move(*file));
  fake.Refuse(503);
  auto run = Start(cfg);
  // The source must be finished before the server accepts, so that all 30 chunks fall into the
  // outage. Chunks 0 to 19 fill the queue and 20 to 29 are dropped.
  ASSERT_TRUE(Until([&] { return Logged("audio: source finished") == 1; }));
  fake.Refuse(0);
  // There is no last connection until a dial succeeds, hence the null check.
  ASSERT_TRUE(Until([&] { return fake.last() && fake.last()->binaries().size() == 20; }));
  const auto chunks = fake.last()->binaries();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(chunks[i], std::string(3200, static_cast<char>(i))) << i;
  }
  ASSERT_TRUE(Stop(*run));
  // Counted again after the stop, in case a 21st chunk came late.
  EXPECT_EQ(fake.last()->binaries().size(), 20u);
}

TEST_F(RunTest, ReconnectsAfterTheServerDrops) {
  auto run = Start(Cfg());
  ASSERT_TRUE(Connected());
  fake.last()->End(false);
  ASSERT_TRUE(Connected(2));
  // The server ended this connection, so no close code from the bridge is recorded on it.
  EXPECT_FALSE(fake.connections[0]->close_code.has_value());
  EXPECT_EQ(Logged("server: disconnected (connection closed), retrying in "), 1u);
  ASSERT_TRUE(Until([&] {
    return Count(bridge::EventKind::kServer, true) == 2 &&
           Count(bridge::EventKind::kServer, false) == 1;
  }));
  ASSERT_TRUE(Stop(*run));
}

// A write that fails ends the connection without a close frame; the run retries with the write's
// error and carries on.
TEST_F(RunTest, AFailedWriteDropsTheConnectionAndIsRetried) {
  auto push = std::make_shared<audio::PushSource>(io.get_executor());
  auto cfg = Cfg();
  cfg.audio = push;
  auto run = Start(cfg);
  ASSERT_TRUE(Connected());
  // The fault shows only at the next write, so the chunk pushed below is what brings the
  // connection down.
  fake.last()->FailWrites(base::Error::New("write: broken pipe"));
  push->Push(audio::Chunk(3200, 1));
  ASSERT_TRUE(Connected(2));
  EXPECT_FALSE(fake.connections[0]->close_code.has_value());
  EXPECT_TRUE(fake.connections[0]->dropped);
  EXPECT_EQ(Logged("server: disconnected (write: broken pipe), retrying in "), 1u);
  ASSERT_EQ(Count(bridge::EventKind::kServer, false), 1u);
  push->Push(audio::Chunk(3200, 2));
  ASSERT_TRUE(Until([&] { return fake.last()->binaries().size() == 1; }));
  // The new connection's first chunk is the second one pushed: the chunk whose write failed is
  // lost, not sent again.
  EXPECT_EQ(fake.last()->binaries()[0], std::string(3200, 2));
  ASSERT_TRUE(Stop(*run));
}

// Audio waiting for a link that takes nothing does not hold up a stop.
TEST_F(RunTest, AStopWhileAudioWaitsForTheLinkClosesAtOnce) {
  auto push = std::make_shared<audio::PushSource>(io.get_executor());
  auto cfg = Cfg();
  cfg.audio = push;
  auto run = Start(cfg);
  ASSERT_TRUE(Connected());
  fake.last()->SetWritable(false);
  push->Push(audio::Chunk(3200, 1));
  // The stop must find the sender already blocked on the link; without this wait it could come
  // before the chunk got there.
  ASSERT_TRUE(Until([&] { return fake.last()->waiting(); }));
  ASSERT_TRUE(Stop(*run));
  // The waiting chunk is given up, yet the close frame still goes out with its usual code and
  // reason.
  EXPECT_TRUE(fake.last()->binaries().empty());
  EXPECT_EQ(fake.last()->close_code, 1000);
  EXPECT_EQ(fake.last()->close_reason, "bridge stopping");
  EXPECT_EQ(Count(bridge::EventKind::kServer, false), 0u);
}

}  // namespace
