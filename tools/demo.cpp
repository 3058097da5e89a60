// A local rehearsal with nothing real around. A ProPresenter simulator shows demo/sermon.json, one
// slide every few seconds; the bridge follows it and streams a generated test tone; a stand-in
// notes server prints what the bridge sends: each slide with its extras, a line of audio per second
// and, once the last slide has arrived and the bridge is stopped, the end of the service. On a
// terminal the simulator takes keys too: n next, p previous, b blank, c clear, s show, q quit.
// Ctrl-C stops everything. Run from the source folder (scripts/demo does).
//
//   DEMO_EVERY=3s          time per slide
//   DEMO_SECONDS=n         stop after n seconds, wherever the slides are
//   DEMO_MISS_UPDATES=0.3  the simulator leaves this share of changes off its update stream, as
//                          some ProPresenter versions do; the bridge finds them by asking
//   DEMO_PORT=18787        the notes sink's loopback port
//   DEMO_PRO_PORT=18788    the simulator's loopback port
//   BRIDGE_BUILD_DIR=build where the bridge and the tools are built

#if !defined(_WIN32)
#include <stdlib.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "standins/process.hpp"
#include "standins/terminal.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace demo {
namespace {

// How long the notes sink and the simulator may take to listen.
constexpr auto kStartupLimit = 20s;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Everything the demo prints goes through here, so its own lines and the tools' never mix.
void Say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Cuts a byte stream into lines; a last line without a newline comes out with Flush.
class Lines {
 public:
  explicit Lines(std::function<void(std::string_view)> each) : each_(std::move(each)) {}
  void Feed(std::string_view piece) {
    buf_.append(piece);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      each_(std::string_view(buf_).substr(start, nl - start));
    }
    buf_.erase(0, start);
  }
  void Flush() {
    if (!buf_.empty()) each_(buf_);
    buf_.clear();
  }

 private:
  std::function<void(std::string_view)> each_;
  std::string buf_;
};

// A fresh temporary folder, removed with its contents at the end of the scope.
class WorkDir {
 public:
  WorkDir() {
#if defined(_WIN32)
    // No mkdtemp: a random name, made only if nobody has it yet.
    std::random_device rd;
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      const auto p =
          std::filesystem::temp_directory_path() / ("bridge-demo." + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) path_ = p.string();
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "bridge-demo.XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
#endif
  }
  ~WorkDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const {
    return path_;
  }

 private:
  std::string path_;
};

int ExitStatus(const standins::Child& c) {
  if (auto code = c.exit_code()) return *code;
  return 128 + c.term_signal().value_or(0);
}

struct Settings {
  std::string dir, every, port, pro_port;
  std::string seconds;       // empty: no limit
  std::string miss_updates;  // empty: the simulator's stream forgets nothing
  std::string tone;          // the raw PCM the bridge streams
};

// The sink and the simulator first; the bridge once both listen. Every way of ending (Ctrl-C,
// the last slide, the simulator's q, DEMO_SECONDS) stops the bridge first, so that it can tell the
// notes sink that the service has ended; the sink and the simulator go after it.
class Demo {
 public:
  Demo(asio::io_context& io, Settings s)
      : io_(io), s_(std::move(s)), startup_(io, kStartupLimit), limit_(io), signals_(io) {
    standins::AddStopSignals(signals_);
  }

  int Run() {
    io_.restart();  // making the tone may have run it dry
    Wait();
    sink_.emplace(io_, Tool("tools/notes-sink", {"--port", s_.port}, standins::StdinMode::kNull,
                            sink_out_, sink_err_));
    std::vector<std::string> sim_args = {"--port",           s_.pro_port, "--file",
                                         "demo/sermon.json", "--every",   s_.every};
    if (!s_.miss_updates.empty()) {
      sim_args.insert(sim_args.end(), {"--miss-updates", s_.miss_updates});
    }
    sim_.emplace(io_, Tool("tools/pro-simulator", std::move(sim_args),
                           standins::StdinMode::kInherit, sim_out_, sim_err_));
    startup_.async_wait([this](boost::system::error_code ec) {
      if (!ec) StartupFailed();
    });
    io_.run();
    return status_;
  }

 private:
  void Wait() {
    signals_.async_wait([this](boost::system::error_code ec, int) {
      if (ec) return;
      Stop();
      Wait();
    });
  }

  standins::ChildOptions Tool(const std::string& name, std::vector<std::string> args,
                              standins::StdinMode in, Lines& out, Lines& err) {
    standins::ChildOptions o;
    o.argv = {s_.dir + "/" + name};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_mode = in;
    o.on_out = [&out](std::string_view piece) { out.Feed(piece); };
    o.on_err = [&err](std::string_view piece) { err.Feed(piece); };
    o.on_exit = [this, &out, &err] {
      out.Flush();
      err.Flush();
      ToolEnded();
    };
    return o;
  }

  // Shows a line of the sink or the simulator and acts on the moments that matter.
  void Watch(std::string_view line) {
    Say(line);
    if (line.starts_with("notes-sink listening on ")) sink_up_ = true;
    if (line.starts_with("pro-simulator: listening on ")) sim_up_ = true;
    constexpr std::string_view kShowing = "pro-simulator: showing #";
    if (line.starts_with(kShowing) && line.ends_with(", the last slide)")) {
      const std::string_view rest = line.substr(kShowing.size());
      last_ = std::string(rest.substr(0, rest.find(' ')));
    }
    if (line == "pro-simulator: stopped") Stop();
    if (line.find("cannot listen on") != std::string_view::npos) StartupFailed();
    if (sink_up_ && sim_up_ && !started_ && !stopping_) StartBridge();
    if (!last_.empty() && line.starts_with("slide #" + last_ + " ")) {
      last_.clear();
      Say("demo: the last slide has arrived; stopping the bridge");
      Stop();
    }
  }

  void StartBridge() {
    started_ = true;
    startup_.cancel();
    standins::ChildOptions o;
    o.argv = {s_.dir + "/bridge",
              "--pro",
              "http://127.0.0.1:" + s_.pro_port,
              "--server",
              "ws://127.0.0.1:" + s_.port,
              "--church",
              "demo",
              "--audio-file",
              s_.tone,
              "--loop"};
    // The bridge's log goes to standard error as it comes, all but its summary, which ends the
    // demo once everything else has ended.
    o.on_err = [this](std::string_view piece) { bridge_err_.Feed(piece); };
    o.on_exit = [this] {
      bridge_err_.Flush();
      status_ = ExitStatus(*bridge_);
      Finish();
    };
    bridge_.emplace(io_, o);
    if (s_.seconds.empty()) return;
    limit_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::strtod(s_.seconds.c_str(), nullptr))));
    limit_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      Say(fmt::format("demo: {} seconds are up; stopping the bridge", s_.seconds));
      Stop();
    });
  }

  void Stop() {
    stopping_ = true;
    if (finishing_) return;
    if (bridge_) return bridge_->Signal(SIGINT);
    Finish();
  }

  void StartupFailed() {
    if (started_ || finishing_) return;
    if (!stopping_) {
      std::fprintf(stderr, "demo: the notes sink or the simulator did not start\n");
      status_ = 1;
    }
    Finish();
  }

  // The sink or the simulator has ended, on its own or after Finish.
  void ToolEnded() {
    ++tools_ended_;
    if (!finishing_) {
      if (started_) {
        Stop();
      } else {
        StartupFailed();
      }
    }
    if (finishing_ && tools_ended_ == 2) Done();
  }

  void Finish() {
    if (finishing_) return;
    finishing_ = true;
    startup_.cancel();
    limit_.cancel();
    sink_->Signal(SIGINT);
    sim_->Signal(SIGINT);
    if (tools_ended_ == 2) Done();
  }

  // A log line is "YYYY/MM/DD HH:MM:SS " and the message; a slide's text may hold "summary:".
  void BridgeLog(std::string_view line) {
    if (line.size() > 19 && line.substr(19).starts_with(" summary: ")) {
      summary_.emplace_back(line);
      return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  }

  // Everything has ended: the first failure is the demo's.
  void Done() {
    for (const std::string& line : summary_) Say(line);
    if (status_ == 0) status_ = ExitStatus(*sink_);
    if (status_ == 0) status_ = ExitStatus(*sim_);
    boost::system::error_code ignored;
    signals_.cancel(ignored);
  }

  asio::io_context& io_;
  const Settings s_;
  asio::steady_timer startup_, limit_;
  asio::signal_set signals_;
  Lines sink_out_{[this](std::string_view l) { Watch(l); }};
  Lines sink_err_{[this](std::string_view l) { Watch(l); }};
  Lines sim_out_{[this](std::string_view l) { Watch(l); }};
  Lines sim_err_{[this](std::string_view l) { Watch(l); }};
  Lines bridge_err_{[this](std::string_view l) { BridgeLog(l); }};
  std::vector<std::string> summary_;  // the bridge's, held back until the end
  std::optional<standins::Child> sink_, sim_, bridge_;
  bool sink_up_ = false, sim_up_ = false, started_ = false, stopping_ = false, finishing_ = false;
  std::string last_;  // the number of the simulator's last slide, once shown
  int tools_ended_ = 0;
  int status_ = 0;
};

int Main() {
  standins::PrepareStdio();
  Settings s{Env("BRIDGE_BUILD_DIR", "build"), Env("DEMO_EVERY", "3s"),
             Env("DEMO_PORT", "18787"),        Env("DEMO_PRO_PORT", "18788"),
             Env("DEMO_SECONDS", ""),          Env("DEMO_MISS_UPDATES", "")};
  // Whether `text` is a number from 0 to `max`.
  const auto number = [](const std::string& text, double max) {
    char* end = nullptr;
    const double n = std::strtod(text.c_str(), &end);
    return *end == '\0' && n >= 0 && n <= max;
  };
  if (!s.seconds.empty() && !number(s.seconds, 1e9)) {
    std::fprintf(stderr, "demo: DEMO_SECONDS must be a number of seconds, not \"%s\"\n",
                 s.seconds.c_str());
    return 2;
  }
  if (!s.miss_updates.empty() && !number(s.miss_updates, 1)) {
    std::fprintf(stderr, "demo: DEMO_MISS_UPDATES must be a share from 0 to 1, not \"%s\"\n",
                 s.miss_updates.c_str());
    return 2;
  }
#if defined(_WIN32)
  const std::string exe = ".exe";
#else
  const std::string exe;
#endif
  for (const char* p : {"bridge", "tools/notes-sink", "tools/tone", "tools/pro-simulator"}) {
    const std::string path = s.dir + "/" + p + exe;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      std::fprintf(stderr, "demo: %s is missing; build it first (scripts/build)\n", path.c_str());
      return 1;
    }
  }

  WorkDir work;
  if (work.path().empty()) {
    std::perror("demo: temporary folder");
    return 1;
  }
  asio::io_context io;
  {
    standins::ChildOptions o;
    o.argv = {s.dir + "/tools/tone", "10"};
    standins::Child tone(io, o);
    if (!tone.Wait(60s) || tone.exit_code() != 0) {
      std::fprintf(stderr, "demo: tools/tone failed: %s\n", tone.err().c_str());
      return 1;
    }
    s.tone = work.path() + "/tone.raw";
    std::ofstream(s.tone, std::ios::binary) << tone.out();
  }
  Demo demo(io, std::move(s));
  return demo.Run();
}

}  // namespace
}  // namespace demo

int main() {
  return demo::Main();
}
