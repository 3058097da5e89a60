#include "cmd/main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/log.hpp"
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

// A closed standard descriptor would be handed to the next file or socket we open, and our log
// lines or the audio read would land there.
void reopenClosedStdio() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void writeAll(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int Main(int argc, char** argv) {
  reopenClosedStdio();
  // A peer that goes away must end a write with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Room for the connections the bridge may hold; a flood of local clients is bounded elsewhere.
  RaiseDescriptorLimit();

  const std::vector<std::string> args(argv + 1, argv + argc);
  ParseResult parsed = ParseFlags(args);
  switch (parsed.status) {
    case ParseStatus::kHelp:
      writeAll(STDERR_FILENO, parsed.message);
      return 0;
    case ParseStatus::kError:
      writeAll(STDERR_FILENO, parsed.message);
      return 2;
    case ParseStatus::kOk:
      break;
  }
  const Options& o = parsed.options;
  if (o.version) {
    writeAll(STDOUT_FILENO, VersionLine() + "\n");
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
