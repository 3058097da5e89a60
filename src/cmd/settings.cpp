/*
 * Turns parsed flags and BRIDGE_TOKEN into one RunSettings, recording a clash of audio sources in
 * audio_err rather than failing.
 */
#include "cmd/settings.hpp"

#include <cstdlib>

namespace cmd {

RunSettings ToSettings(const Options& o) {
  RunSettings s;
  s.config.pro_url = o.pro;
  s.config.server_url = o.server;
  s.config.church = o.church;
  if (const char* token = std::getenv("BRIDGE_TOKEN")) s.config.token = token;
  s.config.end_on_exit = o.end_on_exit;
  // Each term is 0 or 1, so --audio-file with --audio-stdin gives 2 and is refused.
  const int sources =
      !o.audio_file.empty() + static_cast<int>(o.audio_stdin) + !o.audio_mic.empty();
  if (sources > 1) {
    s.audio_err = base::Error::New("use only one of --audio-file, --audio-stdin and --audio-mic");
  } else if (!o.audio_mic.empty()) {
    s.audio = AudioInput::kMic;
  } else if (!o.audio_file.empty()) {
    s.audio = AudioInput::kFile;
  } else if (o.audio_stdin) {
    s.audio = AudioInput::kStdin;
  }
  return s;
}

}  // namespace cmd
