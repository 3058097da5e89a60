// The real executable, run as a child process against the loopback notes server.

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "standins/notes_server.hpp"
#include "standins/process.hpp"
#include "standins/propresenter_server.hpp"
#include "support/run_until.hpp"
#include "support/system_text.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using standins::Child;
using standins::ChildOptions;

// A port nothing listens on: a server that cannot be reached.
constexpr const char* kNowhere = "ws://127.0.0.1:9";

// Each test starts the built program against its own notes server. The server runs on io, so its
// side of a connection moves on only while a wait helper runs that context. A typical test waits
// for the "connected to" log line before it signals the child, then checks the exit status and
// what the server received.
class Standalone : public ::testing::Test {
 protected:
  // Starts the child in the empty temporary directory and, through std::nullopt, without
  // BRIDGE_TOKEN, so neither the developer's shell nor a stray file can change the result. Tests
  // adjust the returned options before they build the Child.
  ChildOptions Opts(std::vector<std::string> args) {
    ChildOptions o;
    o.argv = {BRIDGE_EXE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;  // no stray .env
    o.env["BRIDGE_TOKEN"] = std::nullopt;
    return o;
  }
  // Keep the --pro flag first: FollowsProPresenterSlides overwrites element 0 with a real address.
  // Extra flags go to the end.
  std::vector<std::string> Connect(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--pro=", "--server", server.url(), "--church", "grace"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // Looks at the newest connection only, and last() is tested first because there may be none yet.
  // Callers first wait until the current child has connected, or an ended connection from an
  // earlier loop round would satisfy it.
  bool ServerEnded() {
    return support::RunUntil(io, [&] { return server.last() && server.last()->ended; });
  }

  // Declared first because the server is built from its executor; likewise tmp must come before
  // dir, which is initialised from it.
  asio::io_context io;
  standins::NotesServer server{io.get_executor()};
  support::TempDir tmp;
  std::string dir = tmp.path();
};

TEST_F(Standalone, ExitStatusesAndFatalLines) {
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string want_err;  // a whole log line's message, or text the output must contain
    bool log_line;
  };
  const support::TempDir empty;
  const std::string empty_path = empty.path();
  // Help ends with 0, a flag that cannot be parsed with 2, and settings or audio sources that are
  // refused with 1. The last two rows name an unreachable server, so their audio errors must end
  // the run without any connection having been made.
  const Row rows[] = {
      {{"-h"}, 0, "Usage of bridge:", false},
      {{"--help"}, 0, "-end-on-exit", false},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus", false},
      {{"--speed", "fast"}, 2, "invalid value \"fast\" for flag -speed: parse error", false},
      {{"--audio-file", "x.raw", "--audio-stdin"},
       1,
       "use only one of --audio-file, --audio-stdin and --audio-mic",
       true},
      {{"--server", "ftp://host"},
       1,
       "server URL must start with ws://, wss://, http:// or https://",
       true},
      {{"--church="}, 1, "church is required", true},
      {{"--server", kNowhere, "--audio-file", "missing.raw"},
       1,
       "audio file: open missing.raw: No such file or directory",
       true},
      {{"--server", kNowhere, "--audio-mic", "default"},
       1,
       "microphone: start ffmpeg (is it installed?): " + support::FileNotFoundText(),
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args[0]);
    auto o = Opts(r.args);
    // With an empty directory as PATH, ffmpeg cannot be found even on a machine that has it
    // installed, which the microphone row relies on.
    o.env["PATH"] = empty_path;
    Child c(io, o);
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.exit_code(), r.code) << c.err();
    // Even the help text must stay off standard output.
    EXPECT_EQ(c.out(), "");
    if (r.log_line) {
      // The version line, then the fatal message alone.
      const std::regex lines(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d bridge \d+\.\d+\.\d+( \([0-9a-f]+(-dirty)?\))?\n)"
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
      std::smatch m;
      // regex_match has to cover the whole output, so a third line of any kind fails the test.
      ASSERT_TRUE(std::regex_match(c.err(), m, lines)) << c.err();
      // Groups 1 and 2 are the optional bracketed hex id and its -dirty suffix. They keep their
      // numbers when absent, so the message is always group 3.
      EXPECT_EQ(m[3], r.want_err);
    } else {
      EXPECT_NE(c.err().find(r.want_err), std::string::npos) << c.err();
    }
  }
}

TEST_F(Standalone, SignalsEndTheRunWithServiceEnded) {
  struct Row {
    int sig;
    std::vector<std::string> more;
    bool want_ended;
  };
  const Row rows[] = {
      {SIGINT, {}, true},
      {SIGTERM, {}, true},
      {SIGINT, {"--end-on-exit=false"}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sig);
    // The server counts connections over all rounds, so before + 1 proves that this child
    // connected exactly once.
    const std::size_t before = server.accepted();
    Child c(io, Opts(Connect(r.more)));
    ASSERT_TRUE(c.WaitErr("server: connected to " + server.url() + "/api/v1/bridge/grace"));
    ASSERT_EQ(server.accepted(), before + 1);
    c.Signal(r.sig);
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.exit_code(), 0) << c.err();
    EXPECT_EQ(c.out(), "");
    // The child's exit does not mean that the server has already read the close, so its side is
    // awaited separately before the messages are counted.
    ASSERT_TRUE(ServerEnded());
    const auto texts = server.last()->texts();
    EXPECT_EQ(texts.size(), r.want_ended ? 1u : 0u);
    // The count above is an EXPECT, which lets the test go on, so the emptiness check protects
    // texts[0]. Only the start of the message is compared because the time after it varies.
    if (r.want_ended && !texts.empty()) {
      EXPECT_TRUE(texts[0].starts_with(R"({"type":"service_ended","data":{"at":")")) << texts[0];
    }
    // Holds for the --end-on-exit=false row too: that flag drops the message, not the orderly
    // close.
    EXPECT_EQ(server.last()->close_code, 1000);
    EXPECT_EQ(server.last()->close_reason, "bridge stopping");
  }
}

TEST_F(Standalone, ASecondInterruptWhileClosingIsAbsorbed) {
  Child c(io, Opts(Connect()));
  ASSERT_TRUE(c.WaitErr("server: connected to"));
  c.Signal(SIGINT);
  // The close has reached the server: the bridge is finishing its close or in its pause.
  ASSERT_TRUE(ServerEnded());
  c.Signal(SIGINT);
  ASSERT_TRUE(c.Wait());
  // Had the second SIGINT met the default action, it would have killed the process and
  // term_signal() would hold a value.
  EXPECT_EQ(c.term_signal(), std::nullopt);
  EXPECT_EQ(c.exit_code(), 0);
}

TEST_F(Standalone, ServerShutdownEndsTheProcess) {
  Child c(io, Opts(Connect()));
  ASSERT_TRUE(c.WaitErr("server: connected to"));
  server.SendShutdown();
  ASSERT_TRUE(c.Wait()) << c.err();
  EXPECT_EQ(c.exit_code(), 0);
  EXPECT_NE(c.err().find("server asked the bridge to stop"), std::string::npos) << c.err();
  // No signal is sent here. The reason tells this ending from a signalled one, which closes with
  // "bridge stopping".
  EXPECT_EQ(server.last()->close_reason, "stopped by server");
}

TEST_F(Standalone, SilentStdinDoesNotHoldUpTheStop) {
  auto o = Opts(Connect({"--audio-stdin"}));
  // The pipe is neither filled nor closed before the signal, so a read on it gets no data and no
  // end of file.
  o.stdin_mode = standins::StdinMode::kPipe;  // never written to
  Child c(io, o);
  ASSERT_TRUE(c.WaitErr("server: connected to"));
  c.Signal(SIGINT);
  ASSERT_TRUE(c.Wait(std::chrono::seconds(10))) << "the bridge hung on its silent standard input";
  EXPECT_EQ(c.exit_code(), 0);
}

TEST_F(Standalone, StdinAudioIsStreamed) {
  auto o = Opts(Connect({"--audio-stdin"}));
  o.stdin_mode = standins::StdinMode::kPipe;
  Child c(io, o);
  ASSERT_TRUE(c.WaitErr("server: connected to"));
  // These 6500 bytes make two chunks of 3200 with 100 left over, hence the two binary messages
  // awaited below.
  const std::string pcm(3200 * 2 + 100, '\x01');
  ASSERT_EQ(::write(c.stdin_fd(), pcm.data(), pcm.size()), static_cast<ssize_t>(pcm.size()));
  // Closing the pipe gives the child its end of file, without which the source would not finish.
  c.CloseStdin();
  ASSERT_TRUE(c.WaitErr("audio: source finished"));
  ASSERT_TRUE(support::RunUntil(io, [&] { return server.last()->binary_count() == 2; }));
  EXPECT_EQ(server.last()->messages[0].data, std::string(3200, '\x01'));
  EXPECT_FALSE(server.last()->ended) << "the connection outlives the audio";
  c.Signal(SIGINT);
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(c.exit_code(), 0);
}

TEST_F(Standalone, DotEnvSuppliesTheTokenUnlessTheShellSetOne) {
  standins::WriteFile(dir + "/.env", "export BRIDGE_TOKEN=from-file\n");
  struct Row {
    std::optional<std::string> shell;
    std::optional<std::string> want_auth;
  };
  // The file counts only when the variable is unset. An empty value in the shell still counts as
  // set: it shuts out the file's token, and no authorization header is sent at all.
  const Row rows[] = {
      {std::nullopt, "Bearer from-file"},
      {"", std::nullopt},
      {"from-shell", "Bearer from-shell"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.shell.value_or("(unset)"));
    auto o = Opts(Connect());
    o.env["BRIDGE_TOKEN"] = r.shell;
    Child c(io, o);
    ASSERT_TRUE(c.WaitErr("server: connected to"));
    EXPECT_EQ(server.last()->header("authorization"), r.want_auth);
    EXPECT_NE(c.err().find("loaded settings from .env"), std::string::npos);
    c.Signal(SIGINT);
    ASSERT_TRUE(c.Wait());
    // Checked after the exit, so the whole log is covered. The dash matters: "from-" occurs in
    // both tokens but not in the "loaded settings from .env" line.
    EXPECT_EQ(c.err().find("from-"), std::string::npos) << "the token is never logged";
  }
}

#if defined(_WIN32)
// The stand-in ffmpeg is a shell script (see tests/windows.cmake).
#else
TEST_F(Standalone, MicrophoneThroughFfmpegIsStoppedWithTheBridge) {
  const support::TempDir bin_dir;
  const std::string bin = bin_dir.path();
  // A stand-in capture: notes its pid and arguments, then streams silence until killed.
  standins::WriteFile(bin + "/ffmpeg", "#!/bin/sh\necho $$ > \"" + dir +
                                           "/pid\"\nprintf '%s\\n' \"$@\" > \"" + dir +
                                           "/args\"\nexec cat /dev/zero\n");
  ::chmod((bin + "/ffmpeg").c_str(), 0755);
  auto o = Opts(Connect({"--audio-mic", "Pro Mic"}));
  o.env["PATH"] = bin + ":/usr/bin:/bin";
  Child c(io, o);
  ASSERT_TRUE(c.WaitErr("audio: live from microphone \"Pro Mic\""));
  ASSERT_TRUE(
      support::RunUntil(io, [&] { return server.last() && server.last()->binary_count() >= 3; }));
#ifdef __APPLE__
  const std::string input = "\n:Pro Mic\n";
#else
  const std::string input = "\nPro Mic\n";  // PulseAudio and ALSA take the name alone
#endif
  // The script writes one argument per line, so the newlines around the name prove that it arrived
  // as one whole argument despite its space.
  EXPECT_NE(standins::ReadFile(dir + "/args").find(input), std::string::npos);
  c.Signal(SIGINT);
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(c.exit_code(), 0);
  // The script's exec keeps the shell's process id, so the recorded id is that of the running cat.
  // Signal 0 only probes, and ESRCH means that the process is gone and reaped, since a zombie
  // would still be found.
  const pid_t ffmpeg = std::stoi(standins::ReadFile(dir + "/pid"));
  EXPECT_EQ(::kill(ffmpeg, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}
#endif

TEST_F(Standalone, FollowsProPresenterSlides) {
  standins::ProPresenterServer pro(io.get_executor());
  pro.Set("/v1/status/slide", 200, R"({"current":{"text":"Welcome","notes":"","uuid":"u1"}})");
  pro.Set("/v1/presentation/slide_index", 200,
          R"({"presentation_index":{"index":0,"presentation_id":{"uuid":"p","name":"Sunday"}}})");
  pro.Set("/v1/status/layers", 200, R"({"slide":true})");
  auto args = Connect();
  args[0] = "--pro=" + pro.url();
  Child c(io, Opts(args));
  ASSERT_TRUE(c.WaitErr("propresenter: connected to " + pro.url()));
  // Waiting for the message about the first slide makes the pushed one reliably the second,
  // texts()[1].
  ASSERT_TRUE(
      support::RunUntil(io, [&] { return server.last() && server.last()->texts().size() == 1; }));
  pro.Push(
      R"({"url":"status/slide","data":{"current":{"text":"Grace","notes":"@verse: Eph 2:8","uuid":"u2"}}})");
  ASSERT_TRUE(support::RunUntil(io, [&] { return server.last()->texts().size() == 2; }));
  // The slide's note "@verse: Eph 2:8" must come out as the extra "verse", while the index and the
  // presentation name come from the slide_index answer. Only the time is left open.
  const std::regex want(
      R"(\{"type":"slide","data":\{"id":"u2","index":0,"text":"Grace","presentation":"Sunday",)"
      R"("extras":\{"verse":"Eph 2:8"\},"at":"[0-9T:.-]+Z"\}\})");
  EXPECT_TRUE(std::regex_match(server.last()->texts()[1], want)) << server.last()->texts()[1];
  EXPECT_TRUE(c.WaitErr("slide #0 \"Grace\""));
  c.Signal(SIGINT);
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(c.exit_code(), 0);
  EXPECT_EQ(c.out(), "");
}

}  // namespace
