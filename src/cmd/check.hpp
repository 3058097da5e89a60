#pragma once

#include "cmd/flags.hpp"
#include "cmd/settings.hpp"

namespace cmd {

// The preflight: with the settings of a real run, tries ProPresenter's API, the notes server's
// handshake and the audio source once each, and prints one line per part on standard output
// ("ok", "FAIL" with what to do, or "skip" for a part not configured). Returns the exit status:
// 0 when nothing failed, 1 otherwise.
int RunCheck(const Options& opts, const RunSettings& settings);

// --audio-mic list: prints the inputs that ffmpeg can capture on this computer, each as it is given
// to --audio-mic, on standard output. Returns the exit status: 1 when ffmpeg could not list them
// (logged), 0 otherwise.
int ListMicrophones();

}  // namespace cmd
