// The control interface over real HTTP and WebSocket connections on loopback.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "control/api.hpp"
#include "net/websocket.hpp"
#include "standins/notes_server.hpp"
#include "standins/propresenter_server.hpp"
#include "support/http_call.hpp"
#include "support/run_until.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The space is deliberate test data: in a query it has to be written as + or %20, so the rows
// below also exercise the decoding.
constexpr const char* kToken = "s3cret tok";

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pro.Set("/version", 200, "{}");
    pro.Set("/v1/status/layers", 404, "");  // runs here need no slides
    // Port 0 lets the system choose a free port. The socket is bound once Listen returns, so base
    // can be built from port() before the first request.
    auto s = net::HttpServer::Listen(io.get_executor(), "127.0.0.1", "0");
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    // This only queues the accept loop. It starts when a later call runs io.
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          (void)co_await server->Serve(control::HttpApi(manager, kToken), 10s);
        },
        asio::detached);
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  // Stop() is a coroutine, so io must run until it has finished. It comes before Close() so that a
  // run left going by a test is ended while everything it uses still exists.
  void TearDown() override {
    bool stopped = false;
    asio::co_spawn(io, manager.Stop(), [&](std::exception_ptr) { stopped = true; });
    support::RunUntil(io, [&] { return stopped; });
    server->Close();
  }
  // A transport failure is recorded as a test failure and yields a default reply, so the caller's
  // checks can carry on without an optional.
  support::HttpReply Call(const std::string& method, const std::string& path, net::Headers h = {},
                          const std::string& body = "") {
    auto r = support::Call(io, method, base + path, std::move(h), body);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : support::HttpReply{};
  }
  support::HttpReply Authed(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    return Call(method, path, {{"Authorization", std::string("Bearer ") + kToken}}, body);
  }

  asio::io_context io;
  standins::ProPresenterServer pro{io.get_executor()};
  standins::NotesServer notes{io.get_executor()};
  control::Manager manager{io.get_executor(), control::Settings{.pro_url = pro.url(),
                                                                .server_url = notes.url(),
                                                                .church = "grace",
                                                                .token = "bridge-token"}};
  std::unique_ptr<net::HttpServer> server;
  std::string base;
};

TEST_F(ApiTest, TheWrapperAdmitsOnlyTheToken) {
  struct Row {
    std::string method, path;
    net::Headers headers;
    int want;
  };
  const std::string bearer = std::string("Bearer ") + kToken;
  // OPTIONS passes without a token, and the token is checked before the route: /nowhere gives 401
  // without it and 404 with it. The header may hold the bare token or the exact prefix "Bearer ",
  // but not "bearer". The query counts only when the header holds no token: an empty "Bearer "
  // falls back to it, whereas a wrong header token is refused even beside a right query.
  const std::vector<Row> rows = {
      {"OPTIONS", "/nowhere", {}, 204},
      {"GET", "/nowhere", {}, 401},
      {"GET", "/v1/status", {}, 401},
      {"GET", "/v1/status", {{"Authorization", bearer}}, 200},
      {"GET", "/v1/status", {{"Authorization", kToken}}, 200},
      {"GET", "/v1/status", {{"Authorization", std::string("bearer ") + kToken}}, 401},
      {"GET", "/v1/status", {{"Authorization", std::string("Basic ") + kToken}}, 401},
      {"GET", "/v1/status", {{"Authorization", "Bearer s3cret tox"}}, 401},
      {"GET", "/v1/status?token=s3cret+tok", {}, 200},
      {"GET", "/v1/status?token=s3cret%20tok", {{"Authorization", "Bearer "}}, 200},
      {"GET", "/v1/status?token=s3cret+tok", {{"Authorization", "Bearer wrong"}}, 401},
      {"GET", "/nowhere", {{"Authorization", bearer}}, 404},
      {"DELETE", "/v1/status", {{"Authorization", bearer}}, 405},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.path + (r.headers.empty() ? "" : " " + r.headers[0].second));
    support::HttpReply got = Call(r.method, r.path, r.headers);
    EXPECT_EQ(got.status, r.want);
    // The cross-origin headers are required on refusals as well, since a browser page could not
    // read the error without them.
    EXPECT_EQ(got.header("access-control-allow-origin"), "*");
    EXPECT_EQ(got.header("access-control-allow-headers"), "Authorization, Content-Type");
    EXPECT_EQ(got.header("access-control-allow-methods"), "GET, PUT, POST, OPTIONS");
    if (r.want == 204) {
      EXPECT_EQ(got.body, "");
    }
    if (r.want == 401) {
      EXPECT_EQ(got.body, "{\"error\":\"unauthorized\"}\n");
      EXPECT_EQ(got.header("content-type"), "application/json");
    }
  }
}

TEST_F(ApiTest, SettingsPut) {
  struct Row {
    std::string body;
    int want;
    std::string want_text;  // the error, or a piece of the answer
  };
  // A PUT replaces the settings instead of merging them: sending only a church empties both
  // addresses and sets end_index back to -1, and null empties the church too. The token is the
  // exception, as has_token stays true. A value of the wrong type gets the same error as broken
  // JSON. Keys match in any letter case, and text after the first JSON value is ignored.
  const std::vector<Row> rows = {
      {R"({"church":"north"})", 200,
       R"("settings":{"pro_url":"","server_url":"","church":"north","has_token":true,)"
       R"("selection":{"presentation_uuid":"","end_index":-1}},"audio_health":null,"summary":null})"},
      {"null", 200, R"("church":"","has_token":true)"},
      {"", 400, "settings are not valid JSON"},
      {"{\"church\":", 400, "settings are not valid JSON"},
      {R"({"selection":{"end_index":"3"}})", 400, "settings are not valid JSON"},
      {R"({"CHURCH":"caps","Selection":{"END_INDEX":4}} and then some)", 200,
       R"("church":"caps","has_token":true,"selection":{"presentation_uuid":"","end_index":4})"},
      {R"({"church":"Bad"})", 400,
       "church code may only contain lowercase letters, numbers and dashes"},
      {R"({"server_url":"ftp://x"})", 400,
       R"(server address: \"ftp://x\" must start with ws:// or wss:// or http:// or https://)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    support::HttpReply got = Authed("PUT", "/v1/settings", r.body);
    EXPECT_EQ(got.status, r.want);
    if (r.want == 400) {
      // want_text stands as it appears inside the JSON string, so quotes in it are already
      // escaped.
      EXPECT_EQ(got.body, "{\"error\":\"" + r.want_text + "\"}\n");
    } else {
      EXPECT_NE(got.body.find(r.want_text), std::string::npos) << got.body;
      EXPECT_TRUE(got.body.ends_with("}\n"));
      // The answer may say that a token exists but must not contain it.
      EXPECT_EQ(got.body.find("bridge-token"), std::string::npos);
    }
  }
}

TEST_F(ApiTest, StartStopAndStatus) {
  support::HttpReply r = Authed("POST", "/v1/start", "ignored");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with(R"({"running":true,)")) << r.body;
  r = Authed("POST", "/v1/start");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"already running\"}\n");
  // The run must have reached the notes server before the stop, or there would be no connection
  // whose close could be checked.
  ASSERT_TRUE(support::RunUntil(io, [&] { return notes.accepted() == 1; }));
  r = Authed("POST", "/v1/stop");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with(R"({"running":false,)")) << r.body;
  EXPECT_EQ(Authed("POST", "/v1/stop").status, 200) << "also when nothing runs";
  ASSERT_TRUE(support::RunUntil(io, [&] { return notes.last()->ended; }));
  EXPECT_EQ(notes.last()->close_reason, "bridge stopping");

  // Naming only the church clears the server address, so the next start is refused. It shares
  // status 409 with "already running", and only the text tells the two apart.
  ASSERT_EQ(Authed("PUT", "/v1/settings", R"({"church":"grace"})").status, 200);
  r = Authed("POST", "/v1/start");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"set the server address and church code first\"}\n");
}

TEST_F(ApiTest, AudioLevelsForAMeter) {
  EXPECT_EQ(Call("GET", "/v1/audio/levels").status, 401);
  support::HttpReply r = Authed("GET", "/v1/audio/levels");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"state\":null,\"advice\":\"\",\"levels\":[]}\n") << "no run, no levels";
  ASSERT_EQ(Authed("POST", "/v1/start").status, 200);
  ASSERT_TRUE(support::RunUntil(io, [&] { return notes.accepted() == 1; }));
  // A square wave at half scale, with three samples at full scale.
  std::vector<std::uint8_t> pcm(3200);
  // The bytes form 1600 little-endian 16-bit samples that alternate between 0xc000 (-16384) and
  // 0x4000 (16384). Half of full scale is 20*log10(0.5), about -6 dB, the rms expected below.
  for (std::size_t i = 0; i < pcm.size(); i += 2) pcm[i + 1] = (i / 2) % 2 ? 0x40 : 0xc0;
  // Three samples become 0x7fff, which lifts the peak to 0 dB and sets clip. Among 1600 samples
  // they are too few to move the rounded rms.
  for (std::size_t i = 0; i < 6; i += 2) pcm[i] = 0xff, pcm[i + 1] = 0x7f;
  manager.PushAudio(pcm);
  ASSERT_TRUE(support::RunUntil(io, [&] { return !manager.AudioLevels().levels.empty(); }));
  r = Authed("GET", "/v1/audio/levels");
  EXPECT_EQ(r.body,
            "{\"state\":\"ok\",\"advice\":\"\",\"levels\":[{\"seq\":1,\"peak\":0,\"rms\":-6,"
            "\"clip\":true}]}\n");
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST_F(ApiTest, BrowsingAndListeners) {
  pro.Set("/v1/playlists", 200, R"([{"id":"x"}])");
  // The id holds a slash and a space. This entry would answer if the space were passed on decoded,
  // and its text would then fail the comparison; only the fully encoded path below gives the
  // expected body.
  pro.Set("/v1/playlist/a%2Fb c", 200, "not even json");
  pro.Set("/v1/playlist/a%2Fb%20c", 200, R"({"items":[]})");
  pro.Set("/v1/libraries", 200, "[]");
  notes.SetStats(200, R"({"listeners":7})");
  struct Row {
    std::string path;
    int want;
    std::string want_body;
  };
  const std::vector<Row> rows = {
      {"/v1/propresenter/playlists", 200, R"([{"id":"x"}])"},
      {"/v1/propresenter/playlist/a%2Fb%20c", 200, R"({"items":[]})"},
      {"/v1/propresenter/libraries", 200, "[]\n"},
      {"/v1/propresenter/presentation/nope", 502,
       "{\"error\":\"ProPresenter answered HTTP 404 for /v1/presentation/nope\"}\n"},
      {"/v1/listeners", 200, R"({"listeners":7})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    support::HttpReply got = Authed("GET", r.path);
    EXPECT_EQ(got.status, r.want);
    EXPECT_EQ(got.body, r.want_body);
    EXPECT_EQ(got.header("content-type"), "application/json");
  }
  // The listeners row is last, so the newest connection is its request. It must carry the
  // manager's token, not the one the caller used.
  EXPECT_EQ(notes.connections().back()->header("authorization"), "Bearer bridge-token");
  notes.SetStats(503, "");
  EXPECT_EQ(Authed("GET", "/v1/listeners").body, "{\"error\":\"the server answered HTTP 503\"}\n");
}

TEST_F(ApiTest, AudioWebSocketFeedsTheRun) {
  ASSERT_EQ(Authed("POST", "/v1/start").status, 200);
  ASSERT_TRUE(support::RunUntil(io, [&] { return notes.accepted() == 1; }));
  std::shared_ptr<net::WsConn> ws;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto d = co_await net::DialWebSocket(
            base::Context(),
            "ws://127.0.0.1:" + std::to_string(server->port()) + "/v1/audio?token=s3cret+tok", {});
        ws = d.conn;
      },
      asio::detached);
  ASSERT_TRUE(support::RunUntil(io, [&] { return ws != nullptr; }));
  std::optional<base::Error> wrote;
  // Runs one write to its end before returning, so writes never overlap and keep their order. The
  // reset stops the previous result from ending the wait early. Only completion is awaited: an
  // error ends the wait as well.
  auto write = [&](net::MessageKind kind, std::string data) {
    wrote.reset();
    asio::co_spawn(
        io,
        [&, kind, data = std::move(data)]() -> asio::awaitable<void> {
          wrote = co_await ws->Write(kind, data, 5s);
        },
        asio::detached);
    EXPECT_TRUE(support::RunUntil(io, [&] { return wrote.has_value(); }));
  };
  write(net::MessageKind::kText, "ignored");
  // These 2000 bytes and the next 1200 fill one chunk of 3200 exactly, so chunks are joined across
  // messages and nothing is left over to mix with the 'c' bytes.
  write(net::MessageKind::kBinary, std::string(2000, 'a'));
  write(net::MessageKind::kBinary, std::string(1200, 'b'));
  ASSERT_TRUE(support::RunUntil(io, [&] { return notes.last()->binary_count() == 1; }));
  write(net::MessageKind::kBinary, std::string(1 << 20, 'c'));  // the largest message accepted
  // Each check is itself an HTTP request that runs io, so the status is polled while the large
  // message is being worked through.
  ASSERT_TRUE(support::RunUntil(io, [&] {
    return Authed("GET", "/v1/status").body.find(R"("audio_flowing":true)") != std::string::npos;
  }));
  ASSERT_TRUE(support::RunUntil(io, [&] { return notes.last()->binary_count() >= 2; }));
  // Text messages are left out, because the run may send them on the same connection and only the
  // audio is compared.
  std::vector<std::string> chunks;
  for (const auto& m : notes.last()->messages) {
    if (!m.text) chunks.push_back(m.data);
  }
  EXPECT_TRUE(chunks[0] == std::string(2000, 'a') + std::string(1200, 'b'));
  EXPECT_TRUE(chunks[1] == std::string(3200, 'c'));

  // One byte more ends the connection.
  std::optional<net::ReadResult> read;
  // The read is started before the oversized write because the closing of the connection is
  // reported as the end of a read.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { read = co_await ws->Read(1 << 10); }, asio::detached);
  write(net::MessageKind::kBinary, std::string((1 << 20) + 1, 'd'));
  ASSERT_TRUE(support::RunUntil(io, [&] { return read.has_value(); }));
  EXPECT_FALSE(read->message.has_value());
  EXPECT_EQ(read->end, net::ReadEnd::kClosed);
}

}  // namespace
