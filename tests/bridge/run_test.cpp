#include "bridge/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "standins/notes_server.hpp"
#include "standins/process.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(BridgeURL, BuildsTheEndpoint) {
  struct Row {
    std::string server, church, want;
  };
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
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, r.want);
  }
  // The statistics live beside the endpoint, over HTTP.
  EXPECT_EQ(*bridge::statsURL("wss://host/base/", "north hill"),
            "https://host/base/api/v1/bridge/north%20hill/stats");
  EXPECT_EQ(*bridge::statsURL("http://host:1", "demo"), "http://host:1/api/v1/bridge/demo/stats");
  EXPECT_EQ(bridge::statsURL("ftp://host", "demo").error().message(),
            "server URL must start with ws://, wss://, http:// or https://");
}

TEST(BridgeURL, RefusesUnusableAddresses) {
  struct Row {
    std::string server, church, want;
  };
  const std::string scheme = "server URL must start with ws://, wss://, http:// or https://";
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
  EXPECT_EQ(bridge::bridgeURL("ws://host", "").error(), bridge::ErrChurchRequired());
  auto bad = bridge::bridgeURL("127.0.0.1:8787", "demo");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("bad server URL: ")) << bad.error().message();
}

TEST(Refusal, NamesTheServersRefusals) {
  EXPECT_EQ(bridge::Refusal(401), bridge::ErrTokenRefused());
  EXPECT_EQ(bridge::Refusal(409), bridge::ErrOtherBridge());
  for (int other : {0, 200, 403, 503}) EXPECT_FALSE(bridge::Refusal(other)) << other;
}

class RunTest : public ::testing::Test {
 protected:
  bridge::Config Cfg() {
    bridge::Config cfg;
    cfg.server_url = server.url();
    cfg.church = "demo";
    cfg.logf = [this](std::string_view l) { logs.emplace_back(l); };
    cfg.on_event = [this](const bridge::Event& e) { events.push_back(e); };
    cfg.min_backoff = 5ms;
    cfg.max_backoff = 20ms;
    return cfg;
  }

  // One run with its own context and result, for tests that make several.
  struct Handle {
    base::Context ctx;
    std::optional<base::Error> result;
  };
  std::shared_ptr<Handle> StartRun(bridge::Config cfg) {
    auto h = std::make_shared<Handle>();
    asio::co_spawn(
        io, [h, cfg]() -> asio::awaitable<void> { h->result = co_await bridge::Run(h->ctx, cfg); },
        asio::detached);
    return h;
  }
  void Start(bridge::Config cfg) {
    asio::co_spawn(
        io, [this, cfg]() -> asio::awaitable<void> { result = co_await bridge::Run(ctx, cfg); },
        asio::detached);
  }

  bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return support::RunUntil(io, done, limit);
  }
  bool Finished() {
    return Until([&] { return result.has_value(); });
  }
  // The bridge's own view: its handshake finished (the server may have accepted earlier).
  bool Connected(std::size_t n = 1) {
    return Until([&] { return ServerEvents(true) >= n; });
  }
  bool Logged(const std::string& text) const {
    for (const auto& l : logs) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t ServerEvents(bool connected) const {
    std::size_t n = 0;
    for (const auto& e : events)
      n += e.kind == bridge::EventKind::kServer && e.connected == connected;
    return n;
  }
  bool Closed(std::size_t conn = 0) {
    return Until(
        [&] { return server.connections().size() > conn && server.connections()[conn]->ended; });
  }

  asio::io_context io;
  standins::NotesServer server{io.get_executor()};
  base::Context ctx;
  std::vector<std::string> logs;
  std::vector<bridge::Event> events;
  std::optional<base::Error> result;
};

TEST_F(RunTest, FailsAtOnceOnAnUnusableAddress) {
  auto cfg = Cfg();
  cfg.server_url = "ftp://host";
  Start(cfg);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(result->message(), "server URL must start with ws://, wss://, http:// or https://");
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(RunTest, SendsTheTokenOnlyWhenSet) {
  for (const std::string token : {"s3cret", ""}) {
    SCOPED_TRACE(token);
    standins::NotesServer srv(io.get_executor());
    auto cfg = Cfg();
    cfg.server_url = srv.url() + "/base/";
    cfg.church = "north hill";
    cfg.token = token;
    events.clear();
    auto run = StartRun(cfg);
    ASSERT_TRUE(Connected());
    EXPECT_EQ(srv.last()->target, "/base/api/v1/bridge/north%20hill");
    auto auth = srv.last()->header("authorization");
    if (token.empty()) {
      EXPECT_FALSE(auth.has_value());
    } else {
      EXPECT_EQ(auth, "Bearer s3cret");
    }
    EXPECT_FALSE(srv.last()->header("sec-websocket-extensions").has_value());
    EXPECT_FALSE(srv.last()->header("sec-websocket-protocol").has_value());
    run->ctx.Cancel();
    ASSERT_TRUE(Until([&] { return run->result.has_value(); }));
  }
  for (const auto& l : logs) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST_F(RunTest, CancelWhileConnectedClosesWithOptionalServiceEnded) {
  for (bool end_on_exit : {true, false}) {
    SCOPED_TRACE(end_on_exit);
    standins::NotesServer srv(io.get_executor());
    auto cfg = Cfg();
    cfg.server_url = srv.url();
    cfg.end_on_exit = end_on_exit;
    events.clear();
    auto run = StartRun(cfg);
    ASSERT_TRUE(Connected());
    run->ctx.Cancel();
    ASSERT_TRUE(Until([&] { return run->result.has_value() && srv.last()->ended; }));
    EXPECT_FALSE(*run->result);
    auto texts = srv.last()->texts();
    if (end_on_exit) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_TRUE(texts[0].starts_with(R"({"type":"service_ended","data":{"at":")")) << texts[0];
      EXPECT_TRUE(texts[0].ends_with(R"(Z"}})")) << texts[0];
    } else {
      EXPECT_TRUE(texts.empty());
    }
    EXPECT_EQ(srv.last()->close_code, 1000);
    EXPECT_EQ(srv.last()->close_reason, "bridge stopping");
    EXPECT_EQ(srv.accepted(), 1u);
  }
}

TEST_F(RunTest, ShutdownStopsTheRunAndThePump) {
  auto push = std::make_shared<audio::PushSource>(io.get_executor());
  auto cfg = Cfg();
  cfg.audio = push;
  cfg.end_on_exit = true;
  Start(cfg);
  ASSERT_TRUE(Connected());
  push->Push(audio::Chunk(3200, 7));
  ASSERT_TRUE(Until([&] { return server.last()->binary_count() == 1; }));
  server.SendText(R"({"type":"shutdown","data":{"reason":"x"}})");
  ASSERT_TRUE(Finished());
  EXPECT_FALSE(*result);
  ASSERT_TRUE(Closed());
  EXPECT_EQ(server.last()->close_code, 1000);
  EXPECT_EQ(server.last()->close_reason, "stopped by server");
  EXPECT_TRUE(server.last()->texts().empty()) << "no service_ended after a shutdown";
  EXPECT_TRUE(Logged("server asked the bridge to stop"));
  EXPECT_FALSE(Logged("disconnected"));
  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_EQ(ServerEvents(false), 0u);
}

TEST_F(RunTest, ReadLimitAndIgnoredMessages) {
  struct Row {
    std::string name;
    std::vector<std::pair<bool, std::string>> sends;  // {text, data}
    int want_code;
    std::string want_reason;
  };
  const std::string shutdown = R"({"type":"shutdown"})";
  const std::vector<Row> rows = {
      {"oversize", {{true, std::string(32769, 'x')}}, 1009, "read limited at 32769 bytes"},
      {"ignored then oversize",
       {{false, shutdown},
        {true, "not json"},
        {true, R"({"type":"Shutdown"})"},
        {true, R"({"type":"hello","data":1})"},
        {true, "[1,2]"},
        {true, std::string(32769, ' ')}},
       1009,
       "read limited at 32769 bytes"},
      {"largest allowed",
       {{true, std::string(32768, ' ')}, {true, shutdown}},
       1000,
       "stopped by server"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    standins::NotesServer srv(io.get_executor());
    auto cfg = Cfg();
    cfg.server_url = srv.url();
    events.clear();
    auto run = StartRun(cfg);
    ASSERT_TRUE(Connected());
    for (const auto& [text, data] : r.sends) {
      if (text) {
        srv.SendText(data);
      } else {
        srv.SendBinary(data);
      }
    }
    ASSERT_TRUE(Until([&] { return srv.connections()[0]->ended; }));
    EXPECT_EQ(srv.connections()[0]->close_code, r.want_code);
    EXPECT_EQ(srv.connections()[0]->close_reason, r.want_reason);
    if (r.want_code == 1009) {
      // A lost connection: the bridge comes back.
      ASSERT_TRUE(Connected(2));
      EXPECT_TRUE(Logged("server: disconnected (connection closed), retrying in "));
      run->ctx.Cancel();
    }
    ASSERT_TRUE(Until([&] { return run->result.has_value(); }));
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
    standins::NotesServer srv(io.get_executor());
    srv.Refuse(r.status, "no");
    events.clear();
    logs.clear();
    auto cfg = Cfg();
    cfg.server_url = srv.url();
    events.clear();
    auto run = StartRun(cfg);
    ASSERT_TRUE(Until([&] { return ServerEvents(false) >= 3; }));
    for (const auto& e : events) EXPECT_EQ(e.err, r.want);
    EXPECT_TRUE(Logged("server: disconnected (" + r.want + "), retrying in ")) << logs[0];
    srv.Refuse(0);
    ASSERT_TRUE(Connected());
    ASSERT_TRUE(Until([&] { return ServerEvents(true) == 1; }));
    EXPECT_TRUE(Logged("server: connected to " + srv.url() + "/api/v1/bridge/demo"));
    run->ctx.Cancel();
    ASSERT_TRUE(Until([&] { return run->result.has_value(); }));
  }
}

TEST_F(RunTest, CancelWhileWaitingReturnsAtOnce) {
  auto cfg = Cfg();
  cfg.min_backoff = cfg.max_backoff = 1h;
  cfg.end_on_exit = true;
  server.Refuse(401);
  Start(cfg);
  ASSERT_TRUE(Until([&] { return ServerEvents(false) == 1; }));
  EXPECT_TRUE(Logged("retrying in 1h"));
  ctx.Cancel();
  ASSERT_TRUE(Finished());
  EXPECT_FALSE(*result);
  EXPECT_EQ(server.connections().size(), 1u);
  EXPECT_EQ(ServerEvents(false), 1u);
}

// Audio produced during an outage: the first 20 chunks wait and go out first on reconnection.
TEST_F(RunTest, AudioQueueKeepsTheFirstTwentyChunksOfAnOutage) {
  const support::TempDir tmp;
  const std::string dir = tmp.path();
  std::string pcm;
  for (int i = 0; i < 30; ++i) pcm += std::string(3200, static_cast<char>(i));
  standins::WriteFile(dir + "/a.raw", pcm);
  auto file = audio::OpenFile(dir + "/a.raw", audio::FileOptions{.speed = 1e6});
  ASSERT_TRUE(file);
  auto cfg = Cfg();
  cfg.audio = std::shared_ptr<audio::Source>(std::move(*file));
  server.Refuse(503);
  Start(cfg);
  ASSERT_TRUE(Until([&] { return Logged("audio: source finished"); }));
  server.Refuse(0);
  ASSERT_TRUE(Until([&] { return server.last() && server.last()->binary_count() == 20; }));
  const auto& msgs = server.last()->messages;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(msgs[i].data, std::string(3200, static_cast<char>(i))) << i;
  }
  ctx.Cancel();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(server.last()->binary_count(), 20u);
}

TEST_F(RunTest, ReconnectsAfterTheServerDrops) {
  Start(Cfg());
  ASSERT_TRUE(Connected());
  server.Drop();
  ASSERT_TRUE(Connected(2));
  EXPECT_FALSE(server.connections()[0]->close_code.has_value());
  EXPECT_TRUE(Logged("server: disconnected (connection closed), retrying in "));
  ASSERT_TRUE(Until([&] { return ServerEvents(true) == 2 && ServerEvents(false) == 1; }));
  ctx.Cancel();
  ASSERT_TRUE(Finished());
}

}  // namespace
