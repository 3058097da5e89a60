// The preflight through the real executable, against the loopback stand-ins and a stand-in
// ffmpeg.

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "standins/notes_server.hpp"
#include "standins/process.hpp"
#include "standins/propresenter_server.hpp"
#include "support/pcm.hpp"
#include "support/run_until.hpp"
#include "support/system_text.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using standins::Child;
using standins::ChildOptions;

// A port nothing listens on.
constexpr const char* kProDown = "http://127.0.0.1:9";

// The newlines are dropped, and a final one adds no empty element, so the size of the result is
// the number of lines printed. Empty output gives an empty vector.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether `s` is `pattern`, where each "*" stands for any text.
bool Glob(const std::string& pattern, const std::string& s) {
  // The glob is turned into a regular expression: "skip  ProPresenter: *" becomes "skip
  // ProPresenter: .*". A "*" in the pattern cannot stand for itself.
  std::string re;
  for (char c : pattern) {
    if (c == '*') {
      re += ".*";
    } else {
      // Characters with a meaning in a regex are escaped. Without this, "(peak -6)" would be a
      // group and match "peak -6" without its parentheses.
      if (std::string_view("\\^$.|?+()[]{}").find(c) != std::string_view::npos) re += '\\';
      re += c;
    }
  }
  // regex_match needs the whole string to fit, so surplus text at either end of a line fails
  // unless the pattern has a "*" there.
  return std::regex_match(s, std::regex(re));
}

// Changes `s` in place. The search goes on after the inserted text, so a `to` that contains `from`
// is not replaced again. `from` must not be empty, since an empty string is found at any position
// and the loop would not end.
void Replace(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The README as the checklist quotes it: without code marks, a link as its quoted title.
std::string PlainReadme() {
  // The path is compiled in, so the test does not depend on the folder it is run from. A README
  // that cannot be opened gives empty text, which the first assertion on it in the checklist test
  // catches.
  std::ifstream f(std::string(BRIDGE_SOURCE_DIR) + "/README.md");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  std::erase(text, '`');
  // Only links to a heading of the same page are rewritten: [Some title](#some-title) becomes
  // "Some title" in the README, with the quotes. This is the form in which the checklist points to
  // "Turn on ProPresenter's network API".
  return std::regex_replace(text, std::regex(R"(\[([^\]]+)\]\(#[^)]+\))"), "\"$1\" in the README");
}

enum class Pro {
  kUp,
  kDown,
  kOff,
  kNoVersion,
  kNoHeartbeat,  // an older ProPresenter, which refuses timer/system_time
  kSilent,       // a stream that opens but never beats
};
// What the child finds as ffmpeg. kNone leaves PATH alone, kMissing points it at an empty folder,
// and the others pick the body of a shell script put first on PATH.
enum class Ffmpeg { kNone, kMissing, kSound, kSilence, kQuiet, kFails };

// One run of the checklist. The defaults describe a run in which ProPresenter is up and the token
// is right, so a row names only what differs.
struct Row {
  std::string name;
  Pro pro = Pro::kUp;
  int refuse = 0;  // the notes server refuses upgrades with this status
  // BRIDGE_TOKEN in .env is "tok-" and this; the notes server wants "tok-right".
  std::optional<std::string> token = "right";
  std::vector<std::string> more;  // flags after the defaults (later ones win)
  Ffmpeg ffmpeg = Ffmpeg::kNone;
  int code = 0;
  // The lines, "*" for text that varies; {pro} and {server}. The heartbeat's line, which follows
  // from `pro`, is left out.
  std::vector<std::string> want;
};

// The checklist's line on ProPresenter's heartbeat.
std::string HeartbeatLine(Pro pro) {
  // Of these lines only the one for kSilent is a failure, so that row expects exit code 1 although
  // its other lines pass. A row with kDown or kNoVersion fails through its ProPresenter line, and
  // its heartbeat is merely skipped.
  switch (pro) {
    case Pro::kUp:
      return "ok    ProPresenter's update stream carries its heartbeat (timer/system_time)";
    case Pro::kOff:
      return "skip  ProPresenter's heartbeat: not checked (--pro is empty)";
    case Pro::kDown:
    case Pro::kNoVersion:
      return "skip  ProPresenter's heartbeat: not checked (ProPresenter did not answer)";
    case Pro::kNoHeartbeat:
      return "skip  ProPresenter's heartbeat: this version does not know timer/system_time; "
             "while a slide stays up, the bridge asks for it every 2s instead";
    case Pro::kSilent:
      return "FAIL  ProPresenter's update stream: no heartbeat (timer/system_time) within 3s — "
             "ProPresenter's update stream went silent: not even its once-a-second heartbeat "
             "came. The bridge reconnects by itself; if it keeps happening, restart "
             "ProPresenter.";
  }
  // Not reached for a named enumerator, as each of them returns inside the switch.
  return "";
}

// `chunks` chunks of a square wave between `amplitude` and its negative.
std::string Square(int amplitude, int chunks) {
  // A chunk is 100 ms, which at 16 kHz is 1600 samples. Three chunks thus give 4800 samples, the
  // 300ms that the dither row expects.
  return support::Text(support::Pcm({amplitude, -amplitude}, 1600 * chunks));
}

// An executable shell script at `path` running `body`.
void WriteScript(const std::string& path, const std::string& body) {
  namespace fs = std::filesystem;
  standins::WriteFile(path, "#!/bin/sh\n" + body + "\n");
  // This is mode 0755. Without an execute bit the script would not be run as ffmpeg when PATH is
  // searched.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Shared by the tests of the executable. The two table tests make a temporary folder for each row
// instead of using `dir`, so files of one row cannot affect the next.
class Check : public ::testing::Test {
 protected:
  asio::io_context io;
  support::TempDir tmp;
  // Initialised from `tmp`, so it must stay declared after it.
  std::string dir = tmp.path();
};

TEST_F(Check, PrintsOneLinePerPartAndFailsWithWhatToDo) {
  const std::string ok_pro =
      "ok    ProPresenter answers at {pro}: ProPresenter 7.16 (mac 14.5.0, API v1)";
  const std::string ok_server = "ok    notes server {server}/api/v1/bridge/grace accepts the token";
  const std::string kNotFound = support::FileNotFoundText();
  const std::string no_audio =
      "skip  audio: no audio source (--audio-file, --audio-stdin or --audio-mic): slides only";
  // Kept in one place because it is used twice: in the expected line of the refused token, and in
  // the check that the README has the same words.
  const std::string token_advice =
      "The token is wrong or missing: check BRIDGE_TOKEN in .env, and that your shell does not "
      "set an old (or empty) BRIDGE_TOKEN, which would win.";
  const std::vector<Row> rows = {
    {.name = "all pass",
     .more = {"--audio-file", "sound.raw"},
     .want = {ok_pro, ok_server,
              "ok    audio file \"sound.raw\": level -6 dBFS (peak -6) over 200ms"}},
    {.name = "parts left out are skipped",
     .pro = Pro::kOff,
     .want = {"skip  ProPresenter: not checked (--pro is empty: no slides)", ok_server, no_audio}},
    {.name = "no token, and a server that needs none",
     .token = std::nullopt,
     .want = {ok_pro,
              "ok    notes server {server}/api/v1/bridge/grace accepts the bridge (no "
              "BRIDGE_TOKEN set)",
              no_audio}},
    {.name = "ProPresenter down, token refused, file missing",
     .pro = Pro::kDown,
     .token = "wrong",
     .more = {"--audio-file", "missing.raw"},
     .code = 1,
     .want =
         {"FAIL  ProPresenter at http://127.0.0.1:9: *Connection refused — ProPresenter is "
          "closed, its network API is off, or the port is not the one in --pro. See \"Turn on "
          "ProPresenter's network API\" in the README.",
          "FAIL  notes server {server}/api/v1/bridge/grace: server rejected the bridge token — " +
              token_advice,
          "FAIL  audio file: open missing.raw: No such file or directory — *"}},
    {.name = "not ProPresenter, another bridge, empty file",
     .pro = Pro::kNoVersion,
     .refuse = 409,
     .more = {"--audio-file", "empty.raw"},
     .code = 1,
     .want =
         {"FAIL  ProPresenter at {pro}: GET /version: HTTP 404 — *",
          "FAIL  notes server {server}/api/v1/bridge/grace: another bridge is already connected "
          "for this church — *",
          "FAIL  audio file \"empty.raw\": shorter than one chunk (100 ms) — *"}},
    {.name = "an older ProPresenter",
     .pro = Pro::kNoHeartbeat,
     .want = {ok_pro, ok_server, no_audio}},
    {.name = "a ProPresenter whose stream never beats",
     .pro = Pro::kSilent,
     .code = 1,
     .want = {ok_pro, ok_server, no_audio}},
    {.name = "no church, two sources",
     .more = {"--church=", "--audio-file", "sound.raw", "--audio-stdin"},
     .code = 1,
     .want = {ok_pro, "FAIL  notes server: church is required — Give --church.",
              "FAIL  audio: use only one of --audio-file, --audio-stdin and --audio-mic — Pick one "
              "audio source."}},
    {.name = "server unreachable, stdin at its end",
     .pro = Pro::kOff,
     .more = {"--server", "ws://127.0.0.1:9", "--audio-stdin"},
     .code = 1,
     .want = {"skip  ProPresenter: *",
              "FAIL  notes server ws://127.0.0.1:9/api/v1/bridge/grace: *refused* — *",
              "FAIL  standard input: ended before the first chunk — *"}},
    {.name = "a clipping file is only a warning",
     .pro = Pro::kOff,
     .more = {"--audio-file", "clip.raw", "--loop"},
     .want = {"skip  ProPresenter: *", ok_server,
              "warn  audio file \"clip.raw\": clipping in 20 of 20 chunks, level 0 dBFS (peak 0) "
              "over 2s — *"}},
    {.name = "dither alone is no signal",
     .pro = Pro::kOff,
     .more = {"--audio-file", "dither.raw"},
     .code = 1,
     .want = {"skip  ProPresenter: *", ok_server,
              "FAIL  audio file \"dither.raw\": no signal over 300ms (the peak stays under -90 "
              "dBFS) — *"}},
#if !defined(_WIN32)
    // The stand-in ffmpeg is a shell script (see tests/windows.cmake).
    {.name = "microphone heard",
     .pro = Pro::kOff,
     .more = {"--audio-mic", "USB Mic"},
     .ffmpeg = Ffmpeg::kSound,
     .want = {"skip  ProPresenter: *", ok_server,
              "ok    microphone \"USB Mic\": ffmpeg found, device opened, level -6 dBFS (peak -6) "
              "over 2s"}},
    {.name = "microphone giving zeros",
     .pro = Pro::kOff,
     .more = {"--audio-mic", "USB Mic"},
     .ffmpeg = Ffmpeg::kSilence,
     .code = 1,
     .want = {"skip  ProPresenter: *", ok_server,
              "FAIL  microphone \"USB Mic\": no signal over 2s (every sample is zero) — *"}},
    {.name = "a quiet microphone is only a warning",
     .pro = Pro::kOff,
     .more = {"--audio-mic", "USB Mic"},
     .ffmpeg = Ffmpeg::kQuiet,
     .want = {"skip  ProPresenter: *", ok_server,
              "warn  microphone \"USB Mic\": silent, level -70 dBFS (peak -70) over 2s — *"}},
    {.name = "microphone cannot be opened",
     .pro = Pro::kOff,
     .more = {"--audio-mic", "USB Mic"},
     .ffmpeg = Ffmpeg::kFails,
     .code = 1,
     .want = {"skip  ProPresenter: *", ok_server,
              "FAIL  microphone \"USB Mic\": ffmpeg could not open it — *"}},
#endif
    {.name = "no ffmpeg",
     .pro = Pro::kOff,
     .more = {"--audio-mic", "default"},
     .ffmpeg = Ffmpeg::kMissing,
     .code = 1,
     .want = {"skip  ProPresenter: *", ok_server,
              "FAIL  microphone: start ffmpeg (is it installed?): " + kNotFound +
                  " — Install ffmpeg (brew install ffmpeg on a Mac, sudo apt-get install ffmpeg "
                  "on Linux, winget install Gyan.FFmpeg or ffmpeg.exe beside bridge.exe on "
                  "Windows)."}},
  };
  const std::string readme = PlainReadme();
  // Stops before any child is started if the README could not be read or its token advice was
  // reworded. Otherwise each row with advice would fail on its own with a less direct message.
  ASSERT_NE(readme.find(token_advice), std::string::npos);

  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Built anew for each row, so a changed reply or a recorded connection does not carry over.
    standins::ProPresenterServer pro(io.get_executor());
    // The checklist puts these fields together as "ProPresenter 7.16 (mac 14.5.0, API v1)".
    pro.Set("/version", 200,
            R"({"name":"ProPresenter","platform":"mac","os_version":"14.5.0",)"
            R"("host_description":"ProPresenter 7.16","api_version":"v1"})");
    standins::NotesServer notes(io.get_executor());
    // The choice depends on whether the row has a token, not on its value. A row with "wrong"
    // still makes the server want "tok-right" while .env holds "tok-wrong", and that mismatch is
    // what gets refused.
    notes.RequireToken(r.token ? "tok-right" : "");
    notes.Refuse(r.refuse);
    // Has to follow the 200 reply set above, which it replaces for this row.
    if (r.pro == Pro::kNoVersion) pro.Set("/version", 404, "");
    pro.knows_heartbeat = r.pro != Pro::kNoHeartbeat;
    pro.SetHeartbeat(r.pro != Pro::kSilent);
    std::string pro_url = pro.url();
    if (r.pro == Pro::kDown) pro_url = kProDown;
    if (r.pro == Pro::kOff) pro_url = "";

    // Also the child's current folder, so the relative file names in the flags and in the ffmpeg
    // scripts are found here. No missing.raw is written, since one row needs a file that does not
    // exist.
    const support::TempDir work;
    // 6400 bytes are 3200 samples, or 200 ms. Each sample is 0x4040 = 16448, about half of full
    // scale (32768), and 20*log10(0.502) is about -6 dBFS. With a constant value, level and peak
    // are the same.
    standins::WriteFile(work.path() + "/sound.raw", std::string(3200 * 2, '\x40'));
    // 10/32768 is about -70 dBFS: not zero, but low enough for the "silent" warning. The script
    // repeats this single chunk to fill the 2s.
    standins::WriteFile(work.path() + "/quiet.raw", Square(10, 1));
    // Full scale, so 0 dBFS. The file holds one chunk, and --loop plays it again until 2s are
    // measured: 20 chunks of 100 ms, all clipping.
    standins::WriteFile(work.path() + "/clip.raw", Square(32767, 1));
    // A swing of one step is 1/32768, about -90.3 dBFS, just under the -90 dBFS below which the
    // checklist reports no signal.
    standins::WriteFile(work.path() + "/dither.raw", Square(1, 3));
    standins::WriteFile(work.path() + "/empty.raw", "");
    // A row without a token gets no .env at all, which is a different case from a wrong token.
    if (r.token) standins::WriteFile(work.path() + "/.env", "BRIDGE_TOKEN=tok-" + *r.token + "\n");
    ChildOptions o;
    // With kOff this yields "--pro=", the empty value that turns slides off.
    o.argv = {BRIDGE_EXE, "--check", "--pro=" + pro_url, "--server", notes.url(),
              "--church", "grace"};
    o.argv.insert(o.argv.end(), r.more.begin(), r.more.end());
    o.cwd = work.path();
    // A token in the environment wins over .env, so one set on the developer's machine would hide
    // the token the row wrote.
    o.env["BRIDGE_TOKEN"] = std::nullopt;
    // The listing test below shows this variable choosing PulseAudio over ALSA. It is cleared so
    // that the machine's own setting does not reach the child.
    o.env["PULSE_SERVER"] = std::nullopt;
    const std::string bin = work.path() + "/bin";
    if (r.ffmpeg != Ffmpeg::kNone) {
      std::filesystem::create_directory(bin);
      o.env["PATH"] = r.ffmpeg == Ffmpeg::kMissing ? bin : bin + ":/usr/bin:/bin";
    }
    std::string body;
    switch (r.ffmpeg) {
      case Ffmpeg::kSound:
        // The 200 ms file is repeated without end, since the microphone check listens for 2s. Once
        // the reader has gone, cat fails and the loop stops.
        body = "while cat sound.raw; do :; done";
        break;
      case Ffmpeg::kQuiet:
        body = "while cat quiet.raw; do :; done";
        break;
      case Ffmpeg::kSilence:
        // An endless run of zero samples. exec replaces the shell with cat, so no shell is left
        // waiting on a child of its own.
        body = "exec cat /dev/zero";
        break;
      case Ffmpeg::kFails:
        // No sound at all, only a message on standard error and a failing status, as when a device
        // cannot be opened.
        body = "echo 'USB Mic: Input/output error' >&2\nexit 1";
        break;
      default:
        break;
    }
    // Empty for kNone and kMissing, so those rows get no script. In the other cases the bin folder
    // was created above.
    if (!body.empty()) {
      WriteScript(bin + "/ffmpeg", body);
    }

    Child c(io, o);
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.exit_code(), r.code) << c.out() << c.err();
    const auto got = SplitLines(c.out());
    std::vector<std::string> wants = r.want;
    // The heartbeat's line comes second, right after ProPresenter's own: three expected lines
    // become ProPresenter, heartbeat, notes server, audio. A row's `want` therefore needs at least
    // one line.
    wants.insert(wants.begin() + 1, HeartbeatLine(r.pro));
    // Must be an assertion that stops the test, because the loop indexes `wants` by the number of
    // lines received.
    ASSERT_EQ(got.size(), wants.size()) << c.out();
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::string want = wants[i];
      // Filled in before Glob runs, so the dots in the address are escaped along with the rest and
      // match only dots.
      Replace(want, "{pro}", pro.url());
      Replace(want, "{server}", notes.url());
      EXPECT_TRUE(Glob(want, got[i])) << "want " << want << "\n got " << got[i];
      // What to do is said in the README's words.
      const auto dash = got[i].find(" — ");
      if (got[i].starts_with("FAIL") || got[i].starts_with("warn")) {
        // Has to stop the test: with no dash found, adding 5 to npos would wrap round to a small
        // index and compare the wrong text.
        ASSERT_NE(dash, std::string::npos) << got[i];
        // The separator is 5 bytes long, a space, the em dash as three bytes of UTF-8, and a
        // space. What follows must appear word for word in the README, so advice changed in one
        // place must be changed in the other.
        EXPECT_NE(readme.find(got[i].substr(dash + 5)), std::string::npos)
            << "not in the README: " << got[i].substr(dash + 5);
      }
    }
    // The log names the version first; the token never shows.
    EXPECT_TRUE(
        std::regex_search(c.err(), std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d bridge )")))
        << c.err();
    // The tokens in this table share the prefix "tok-", so one search covers both "tok-right" and
    // "tok-wrong".
    EXPECT_EQ(c.err().find("tok-"), std::string::npos);
    EXPECT_EQ(c.out().find("tok-"), std::string::npos);

    // The handshake ends with a plain close: nothing was sent, least of all service_ended.
    if (notes.last()) {
      // The child may have exited before this side has read the close, so io runs on until the
      // connection is marked as ended. Read earlier, the close code might not be there yet.
      ASSERT_TRUE(support::RunUntil(io, [&] { return notes.last()->ended; }));
      EXPECT_TRUE(notes.last()->messages.empty());
      // 1000 is the WebSocket code for a normal closure.
      EXPECT_EQ(notes.last()->close_code, 1000);
    }
  }
}

// --audio-mic list, with a stand-in ffmpeg that answers as ffmpeg 5 does for the arguments it
// expects and fails otherwise.
TEST_F(Check, ListsTheInputsFfmpegSees) {
  // Hides the Row of the checklist test. Empty `args` mean that no ffmpeg is installed for the
  // row, and an empty `err` matches any log, since an empty string is always found.
  struct Row {
    std::string name;
    bool pulse;        // a PulseAudio server is running (else ALSA)
    std::string args;  // what ffmpeg must be given
    std::string listing;
    int code;
    std::string out;
    std::string err;  // a piece of the log
  };
  // Descriptions line up three spaces after the longest name: "plughw:CARD=Mic,DEV=0" has 21
  // characters, so "null" is followed by 20 spaces. PulseAudio's "*" becomes "(the default)", and
  // a "default" entry is put first.
  const std::vector<Row> rows = {
#if !defined(_WIN32)
    // The stand-in ffmpeg is a shell script (see tests/windows.cmake).
    {"PulseAudio", true, "-hide_banner -sources pulse",
     "Auto-detected sources for pulse:\n"
     "  alsa_output.pci-0000_00_1f.3.analog-stereo.monitor [Monitor of Built-in Audio Analog "
     "Stereo] (audio)\n"
     "* alsa_input.usb-Yeti-00.analog-stereo [Yeti Stereo Microphone Analog Stereo] (audio)\n",
     0,
     "Inputs that ffmpeg can capture through PulseAudio (give one to --audio-mic):\n"
     "  --audio-mic default                                              the default input\n"
     "  --audio-mic alsa_output.pci-0000_00_1f.3.analog-stereo.monitor   Monitor of Built-in "
     "Audio Analog Stereo\n"
     "  --audio-mic alsa_input.usb-Yeti-00.analog-stereo                 Yeti Stereo Microphone "
     "Analog Stereo (the default)\n",
     ""},
    {"ALSA", false, "-hide_banner -sources alsa",
     "Auto-detected sources for alsa:\n"
     "  null [Discard all samples (playback) or generate zero samples (capture)] (audio)\n"
     "  default [Default Audio Device] (audio)\n"
     "  plughw:CARD=Mic,DEV=0 [Hardware device with all software conversions] (audio)\n",
     0,
     "Inputs that ffmpeg can capture through ALSA (give one to --audio-mic):\n"
     "  --audio-mic null                    Discard all samples (playback) or generate zero "
     "samples (capture)\n"
     "  --audio-mic default                 Default Audio Device\n"
     "  --audio-mic plughw:CARD=Mic,DEV=0   Hardware device with all software conversions\n",
     ""},
    {"no sound server to ask", true, "-hide_banner -sources pulse",
     "Auto-detected sources for pulse:\nCannot list sources: Input/output error\n", 1, "",
     "microphone: ffmpeg: Cannot list sources: Input/output error"},
#endif
    {"no ffmpeg", false, "", "", 1, "",
     "microphone: start ffmpeg (is it installed?): " + support::FileNotFoundText()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const support::TempDir work;
    const std::string bin = work.path() + "/bin";
    std::filesystem::create_directory(bin);
    if (!r.args.empty()) {
      // Kept in a file that the script prints, so the brackets, stars and quotes of a listing need
      // no shell quoting.
      standins::WriteFile(work.path() + "/listing", r.listing);
      // "$*" joins the arguments with spaces for the comparison, and a mismatch exits with 8 and
      // names what was received. The script exits with 1 even after a good listing, so the rows
      // expecting code 0 show that the bridge goes by the text and not by ffmpeg's status.
      WriteScript(bin + "/ffmpeg", "[ \"$*\" = \"" + r.args +
                                       "\" ] || { echo \"unexpected: $*\" >&2; exit 8; }\n"
                                       "cat listing\nexit 1");
    }
    ChildOptions o;
    o.argv = {BRIDGE_EXE, "--audio-mic", "list"};
    o.cwd = work.path();
    o.env["PATH"] = r.args.empty() ? bin : bin + ":/usr/bin:/bin";
    // No server has to answer at this address. That the variable is set is enough for the bridge
    // to ask for "-sources pulse" instead of "-sources alsa".
    o.env["PULSE_SERVER"] = r.pulse ? std::optional<std::string>("unix:/nowhere") : std::nullopt;
    // PulseAudio's usual socket lies under this folder, so a sound server on the test machine
    // could otherwise turn the ALSA row into a PulseAudio one.
    o.env["XDG_RUNTIME_DIR"] = std::nullopt;
    Child c(io, o);
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.exit_code(), r.code) << c.err();
    // Compared exactly, column padding included, as users copy names from this list into
    // --audio-mic.
    EXPECT_EQ(c.out(), r.out);
    EXPECT_NE(c.err().find(r.err), std::string::npos) << c.err();
  }
}

// The flag stands last, after a server address where nothing listens, and the run still has to
// exit with 0 and an empty log. Printing the version thus comes before any connection.
TEST_F(Check, VersionFlagPrintsTheVersion) {
  for (const std::string flag : {"--version", "-version", "--version=true"}) {
    SCOPED_TRACE(flag);
    ChildOptions o;
    o.argv = {BRIDGE_EXE, "--server", "ws://127.0.0.1:9", flag};
    o.cwd = dir;
    Child c(io, o);
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.exit_code(), 0);
    // Accepts "bridge 1.2.3" alone or with a revision, as in "bridge 1.2.3 (0a1b2c-dirty)". The
    // revision needs at least four hex digits.
    EXPECT_TRUE(std::regex_match(
        c.out(), std::regex(R"(bridge \d+\.\d+\.\d+( \([0-9a-f]{4,}(-dirty)?\))?\n)")))
        << c.out();
    EXPECT_EQ(c.err(), "");
  }
}

}  // namespace
