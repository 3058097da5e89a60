// The executable under a desktop app: the launcher's checks, its announcement and its stops.

#include <signal.h>

#include <regex>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "standins/notes_server.hpp"
#include "standins/process.hpp"
#include "support/http_call.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using standins::Child;
using standins::ChildOptions;

// Plays the desktop app: it starts the executable with a control address and a token, holds the
// other end of its standard input, and reads the announced address from its standard output.
class ControlMode : public ::testing::Test {
 protected:
  // Slides are off, so no ProPresenter is needed. `args` come last and may override the defaults,
  // and a `token` of nullopt starts the child without the variable.
  ChildOptions Opts(std::vector<std::string> args, std::optional<std::string> token = "tok") {
    ChildOptions o;
    o.argv = {BRIDGE_EXE, "--pro=", "--server", notes.url(), "--church", "grace"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    o.env["TARNWICK_CONTROL_TOKEN"] = token;
    o.env["BRIDGE_TOKEN"] = std::nullopt;
    // The pipe stands for the app being alive. Closing it is how a test tells the child that the
    // app has gone.
    o.stdin_mode = standins::StdinMode::kPipe;
    return o;
  }
  // The announced address, once the child has printed it.
  std::string Announced(Child& c) {
    // Waits for the newline and not just for some output, since the line may arrive in pieces.
    EXPECT_TRUE(support::RunUntil(io, [&] { return c.out().find('\n') != std::string::npos; }));
    std::smatch m;
    // The raw string needs its own delimiter because the pattern contains )" itself. The match
    // covers all of standard output, so anything printed besides the announcement fails here.
    static const std::regex line(R"re(\{"control":"(http://[^"]+)"\}\n)re");
    EXPECT_TRUE(std::regex_match(c.out(), m, line)) << c.out();
    // After a failed match `m` is empty, and the caller gets "" instead of reading a group that
    // does not exist.
    return m.size() > 1 ? m[1].str() : "";
  }

  // The order of these members matters: `notes` is built from `io`, and `dir` from `tmp`.
  asio::io_context io;
  standins::NotesServer notes{io.get_executor()};
  support::TempDir tmp;
  std::string dir = tmp.path();
};

// The address must be a loopback IP literal with a port. The name "localhost" is refused, as are
// an empty host, a missing port, and brackets around an IPv4 address. Port 0 lets the system
// choose, so only the start of the announced address is compared.
TEST_F(ControlMode, AcceptsOnlyLoopbackLiterals) {
  struct Row {
    std::string addr;
    std::string want_prefix;      // of the announced address; empty when refused
    bool refused_on_mac = false;  // macOS configures only 127.0.0.1 on its loopback interface
  };
  const Row rows[] = {
      {"127.0.0.1:0", "http://127.0.0.1:"},
      {"127.1.2.3:0", "http://127.1.2.3:", true},
      {"[::1]:0", "http://[::1]:"},
      {"[::ffff:127.0.0.1]:0", "http://[::ffff:127.0.0.1]:"},
      {"localhost:0", ""},
      {":0", ""},
      {"0.0.0.0:0", ""},
      {"192.168.1.5:9000", ""},
      {"127.0.0.1", ""},
      {"[127.0.0.1]:0", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.addr);
    // Flags that would conflict standalone are ignored here.
    Child c(io, Opts({"--control", r.addr, "--audio-file", "x.raw", "--audio-stdin"}));
    std::string refusal;  // what the log says when the address is refused
    if (r.want_prefix.empty()) {
      refusal = "--control must be a loopback address such as 127.0.0.1:0, got \"" + r.addr + "\"";
    }
#ifdef __APPLE__
    // On a Mac the address passes the loopback check and fails only at bind, so the log carries
    // the system's message instead of the bridge's own.
    if (r.refused_on_mac) refusal = "control: bind: Can't assign requested address";
#endif
    // A refused address ends the process by itself with status 1. Standard output must stay empty,
    // so that an app never reads an announcement for an interface that is not there.
    if (!refusal.empty()) {
      ASSERT_TRUE(c.Wait());
      EXPECT_EQ(c.exit_code(), 1);
      EXPECT_EQ(c.out(), "");
      EXPECT_NE(c.err().find(refusal), std::string::npos) << c.err();
      continue;
    }
    const std::string url = Announced(c);
    if (r.addr.starts_with("[::1]") && url.empty()) continue;  // no IPv6 loopback here
    EXPECT_TRUE(url.starts_with(r.want_prefix)) << url;
    auto status = support::Call(io, "GET", url + "/v1/status", {{"Authorization", "Bearer tok"}});
    // A row that fails goes on to the next: each address is its own case.
    EXPECT_TRUE(status) << status.error().message();
    if (status) EXPECT_EQ(status->status, 200);
    // Ends the run the way a closing app does, which counts as a normal stop with status 0.
    c.CloseStdin();
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.exit_code(), 0);
    EXPECT_NE(c.err().find("the app closed; stopping"), std::string::npos);
  }
}

// The first child has the token neither in the environment nor in .env and must not start. The
// second finds it in .env.
TEST_F(ControlMode, NeedsItsToken) {
  Child c(io, Opts({"--control", "127.0.0.1:0"}, std::nullopt));
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(c.exit_code(), 1);
  EXPECT_NE(c.err().find("--control needs TARNWICK_CONTROL_TOKEN"), std::string::npos);

  // Written only after the first child has ended, because both run in the same folder.
  standins::WriteFile(dir + "/.env", "TARNWICK_CONTROL_TOKEN=from-env-file\n");
  Child d(io, Opts({"--control", "127.0.0.1:0"}, std::nullopt));
  const std::string url = Announced(d);
  // Here the token travels in the query string. The other tests send it in the Authorization
  // header, once after "Bearer" and once bare.
  auto status = support::Call(io, "GET", url + "/v1/status?token=from-env-file");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  d.CloseStdin();
  ASSERT_TRUE(d.Wait());
  EXPECT_EQ(d.exit_code(), 0);
}

TEST_F(ControlMode, StdinAlreadyAtItsEndStopsAtOnce) {
  auto o = Opts({"--control", "127.0.0.1:0"});
  // Standard input is at its end from the start, as if the app had closed at once. The address is
  // still announced before the stop.
  o.stdin_mode = standins::StdinMode::kNull;
  Child c(io, o);
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(c.exit_code(), 0);
  EXPECT_TRUE(std::regex_match(c.out(), std::regex(R"(\{"control":"http://127\.0\.0\.1:\d+"\}\n)")))
      << c.out();
  EXPECT_NE(c.err().find("the app closed; stopping"), std::string::npos);
  // The first log line names the version.
  EXPECT_TRUE(
      std::regex_search(c.err(), std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d bridge \d+\.)")))
      << c.err();
}

// Here a signal stops the bridge while standard input stays open, and the notes server must still
// be told that the service ended.
TEST_F(ControlMode, SigtermStopsTheRunWithServiceEnded) {
  Child c(io, Opts({"--control", "127.0.0.1:0"}));
  const std::string url = Announced(c);
  auto started = support::Call(io, "POST", url + "/v1/start", {{"Authorization", "tok"}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  ASSERT_TRUE(support::RunUntil(io, [&] { return notes.accepted() == 1; }));
  ASSERT_TRUE(c.WaitErr("server: connected to"));
  c.Signal(SIGTERM);
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(c.exit_code(), 0);
  // Shows that the signal caused the stop and not the closing of standard input, which logs this
  // message.
  EXPECT_EQ(c.err().find("the app closed"), std::string::npos);
  ASSERT_TRUE(support::RunUntil(io, [&] { return notes.last()->ended; }));
  const auto texts = notes.last()->texts();
  // With slides off and no audio source, service_ended is the only text message of the run.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with(R"({"type":"service_ended")"));
  EXPECT_EQ(notes.last()->close_reason, "bridge stopping");
  EXPECT_EQ(std::count(c.out().begin(), c.out().end(), '\n'), 1) << "only the announcement";
  // The closing quote is part of the search, since a bare "tok" would also match words such as
  // "token".
  EXPECT_EQ(c.err().find("tok\""), std::string::npos);
}

}  // namespace
