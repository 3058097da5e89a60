// Starts the bridge in control mode and opens the control console (web/console.html) in the
// default browser, for a church that runs the bridge without a desktop app: scripts/console for
// Windows, where there is no POSIX shell, and a double-click on it starts the console. The bridge's
// log shows here; Ctrl-C (or closing the window) closes the bridge's standard input, so it stops
// the way it does when an app quits.
//
//   bridge-console [bridge flags]   e.g. --server wss://notes.example.org --church grace
//
//   BRIDGE_EXE         the bridge (default: bridge beside this program, or in the folder above)
//   BRIDGE_WEB_DIR     the console's pages (default: web beside this program)
//   CONSOLE_NO_OPEN=1  do not start a browser; print the console's address instead
//
// A fresh control token is made for every start. It goes to the bridge through its environment
// and to the page in the address's fragment, which the browser never sends anywhere. Openers drop
// the fragment of a file's address, so the browser is sent to a small page of our own in a private
// folder of the user's profile (the home folder elsewhere), removed when the console stops.

#if defined(_WIN32)
#include <windows.h>
// after windows.h
#include <shellapi.h>
#else
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include "base/log.hpp"
#include "base/posix.hpp"
#include "standins/process.hpp"
#include "standins/terminal.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
const std::string kExe = ".exe";
#else
const std::string kExe;
#endif

void Say(const std::string& line) {
  (void)base::WriteAll(2, "console: " + line + "\n");
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// This program's folder.
fs::path Here(const char* argv0) {
#if defined(_WIN32)
  (void)argv0;
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, n)).parent_path();
#else
  return fs::absolute(argv0).parent_path();
#endif
}

// The first of `candidates` that exists.
std::optional<fs::path> First(const std::vector<fs::path>& candidates) {
  for (const fs::path& p : candidates) {
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

// Percent-encodes `text` for a URL path or fragment; / stays, and & and = are encoded, so a value
// cannot end its field of the fragment.
std::string URLEncode(const std::string& text) {
  namespace grammar = boost::urls::grammar;
  return boost::urls::encode(text, grammar::alnum_chars + grammar::lut_chars("/._~-"));
}

std::string FileURL(const fs::path& p) {
  const std::u8string u8 = fs::absolute(p).generic_u8string();
  std::string path(u8.begin(), u8.end());
  // C:/Users/... becomes file:///C:/Users/...; /home/... becomes file:///home/...
  if (!path.starts_with("/")) path = "/" + path;
  std::string url = "file://" + URLEncode(path);
  // The drive's colon stays as it is.
  if (url.size() > 11 && url.compare(9, 3, "%3A") == 0) url.replace(9, 3, ":");
  return url;
}

std::string Token() {
  std::random_device rd;
  std::string token;
  for (int i = 0; i < 8; ++i) token += fmt::format("{:08x}", rd());
  return token;
}

// A folder of the user's own, not hidden and not in the temporary folder, which a browser installed
// as a snap could not read.
std::optional<fs::path> PageFolder() {
#if defined(_WIN32)
  const std::string home = Env("USERPROFILE");
#else
  const std::string home = Env("HOME");
#endif
  if (home.empty()) return std::nullopt;
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    const fs::path p = fs::u8path(home) / fmt::format("bridge-console.{:06x}", rd() & 0xffffff);
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      fs::permissions(p, fs::perms::owner_all, ec);
      return p;
    }
  }
  return std::nullopt;
}

// Opens `page` in the default browser; false when nothing could be started.
bool Open(asio::io_context& io, const fs::path& page) {
#if defined(_WIN32)
  (void)io;
  const auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", page.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return rc > 32;
#else
#if defined(__APPLE__)
  const std::string opener = "open";
#else
  const std::string opener = "xdg-open";
#endif
  std::string found;
  const std::string path = Env("PATH");
  for (std::size_t start = 0; start <= path.size() && found.empty();) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const fs::path candidate = fs::path(path.substr(start, end - start)) / opener;
    std::error_code ec;
    if (end > start && fs::exists(candidate, ec)) found = candidate.string();
    start = end + 1;
  }
  if (found.empty()) return false;
  standins::ChildOptions o;
  o.argv = {found, page.string()};
  standins::Child c(io, o);
  return c.Wait() && c.exit_code() == 0;
#endif
}

int Main(int argc, char** argv) {
  standins::PrepareStdio();
  const std::vector<std::string> args = base::Arguments(argc, argv);
  const fs::path here = Here(argv[0]);
  const std::optional<fs::path> bridge =
      Env("BRIDGE_EXE").empty()
          ? First({here / ("bridge" + kExe), here.parent_path() / ("bridge" + kExe)})
          : First({fs::u8path(Env("BRIDGE_EXE"))});
  if (!bridge) {
    Say("the bridge is missing beside this program; build it first (scripts/build)");
    return 1;
  }
  const fs::path web =
      Env("BRIDGE_WEB_DIR").empty() ? here / "web" : fs::u8path(Env("BRIDGE_WEB_DIR"));
  if (!First({web / "console.html"})) {
    Say("the console's pages (web/console.html) are missing beside this program");
    return 1;
  }

  asio::io_context io;
  const std::string token = Token();
  std::string out;
  bool gone = false;
  standins::ChildOptions o;
  o.argv = {bridge->string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.argv.insert(o.argv.end(), {"--control", "127.0.0.1:0"});
  o.env["TARNWICK_CONTROL_TOKEN"] = token;
  o.stdin_mode = standins::StdinMode::kPipe;
  o.on_out = [&out](std::string_view piece) { out.append(piece); };
  o.on_err = [](std::string_view piece) { (void)base::WriteAll(2, piece); };
  o.on_exit = [&gone] { gone = true; };
  standins::Child child(io, o);

  bool stopping = false;
  asio::signal_set signals(io);
  standins::AddStopSignals(signals);
  std::function<void()> wait_signal = [&] {
    signals.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      stopping = true;
      child.CloseStdin();  // the bridge's lifeline
      wait_signal();
    });
  };
  wait_signal();
  const auto status = [&] {
    (void)child.Wait(std::chrono::hours(24 * 365));
    boost::system::error_code ignored;
    signals.cancel(ignored);
    return child.exit_code().value_or(1);
  };

  while (!gone && out.find('\n') == std::string::npos) io.run_one();
  boost::system::error_code ec;
  const auto announced = boost::json::parse(out.substr(0, out.find('\n')), ec);
  const auto* obj = ec ? nullptr : announced.if_object();
  const auto* addr = obj ? obj->if_contains("control") : nullptr;
  if (addr == nullptr || !addr->is_string()) {
    if (!stopping) Say("the bridge did not start");
    child.CloseStdin();
    const int st = status();
    return st != 0 ? st : 1;
  }
  if (stopping) return status();

  const std::string url = FileURL(web / "console.html") +
                          "#addr=" + URLEncode(std::string(addr->as_string())) + "&token=" + token;
  bool opened = false;
  std::optional<fs::path> pages;
  if (Env("CONSOLE_NO_OPEN").empty()) {
    pages = PageFolder();
    if (!pages) Say("cannot make a folder in your profile folder; the browser is not opened");
  }
  if (pages) {
    const fs::path page = *pages / "open.html";
    standins::WriteFile(page.string(),
                        "<!doctype html>\n<meta charset=\"utf-8\">\n"
                        "<meta name=\"referrer\" content=\"no-referrer\">\n"
                        "<title>Bridge console</title>\n<script>location.replace(\"" +
                            url + "\");</script>\n<p>Opening the console…</p>\n");
    std::error_code ignored;
    fs::permissions(page, fs::perms::owner_read | fs::perms::owner_write, ignored);
    opened = Open(io, page);
  }
  // An opener that succeeds says nothing about what the browser then shows.
  if (opened) {
    Say("the console is opening in your browser; if it does not show, open this address in a "
        "browser on this computer (it holds this session's access token):");
  } else {
    Say("open this address in a browser on this computer (it holds this session's access token):");
  }
  (void)base::WriteAll(1, url + "\n");
  Say("press Ctrl-C here to stop the bridge");

  const int st = status();
  if (pages) {
    std::error_code ignored;
    fs::remove_all(*pages, ignored);
  }
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  return Main(argc, argv);
}
