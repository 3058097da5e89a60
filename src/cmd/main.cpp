#include "cmd/main.hpp"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <csignal>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/posix.hpp"
#include "cmd/check.hpp"
#include "cmd/control.hpp"
#include "cmd/descriptors.hpp"
#include "cmd/flags.hpp"
#include "cmd/settings.hpp"
#include "cmd/standalone.hpp"
#include "cmd/version.hpp"
#include "dotenv/dotenv.hpp"

namespace cmd {

namespace {

#if defined(_WIN32)

// A missing standard stream would be handed to the next file we open, and our log lines or the
// audio read would land there. The three are binary: the control line and the checklist end in
// a line feed alone, as everywhere.
void prepareStdio() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::_get_osfhandle(fd) == -1) {
      const int null = ::_open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
      if (null >= 0 && null != fd) {
        ::_dup2(null, fd);
        ::_close(null);
      }
    }
    ::_setmode(fd, _O_BINARY);
  }
}

// Log lines are UTF-8; a console shows them as such only in its UTF-8 code page, which is given
// back when the bridge ends.
class ConsoleUtf8 {
 public:
  ConsoleUtf8() : old_(::GetConsoleOutputCP()) { ::SetConsoleOutputCP(CP_UTF8); }
  ~ConsoleUtf8() {
    if (old_ != 0) ::SetConsoleOutputCP(old_);
  }

 private:
  UINT old_;
};

#else

// A closed standard descriptor would be handed to the next file or socket we open, and our log
// lines or the audio read would land there.
void prepareStdio() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  // A peer that goes away must end a write with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

struct ConsoleUtf8 {};

#endif

}  // namespace

int Main(int argc, char** argv) {
  prepareStdio();
  [[maybe_unused]] const ConsoleUtf8 console;
  // Room for the connections the bridge may hold; a flood of local clients is bounded elsewhere.
  RaiseDescriptorLimit();
  const std::vector<std::string> args = base::Arguments(argc, argv);
  ParseResult parsed = ParseFlags(args);
  switch (parsed.status) {
    case ParseStatus::kHelp:
      (void)base::WriteAll(2, parsed.message);
      return 0;
    case ParseStatus::kError:
      (void)base::WriteAll(2, parsed.message);
      return 2;
    case ParseStatus::kOk:
      break;
  }
  const Options& o = parsed.options;
  if (o.version) {
    (void)base::WriteAll(1, VersionLine() + "\n");
    return 0;
  }
  if (o.audio_mic == "list") return ListMicrophones();
  // First, so that any log taken from a church's computer says what it came from.
  base::Log(VersionLine());
  if (dotenv::Load(".env")) base::Log("loaded settings from .env");
  const RunSettings settings = ToSettings(o);
  if (o.check) return RunCheck(o, settings);
  if (!o.control.empty()) {
    return RunControl(o.control, control::Settings{.pro_url = settings.config.pro_url,
                                                   .server_url = settings.config.server_url,
                                                   .church = settings.config.church,
                                                   .token = settings.config.token});
  }
  return RunStandalone(o, settings);
}

}  // namespace cmd
