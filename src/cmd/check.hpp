#pragma once

#include "cmd/flags.hpp"
#include "cmd/settings.hpp"

namespace cmd {

// The preflight: with the settings of a real run, tries ProPresenter's API, the notes server's
// handshake and the audio source once each, and prints one line per part on standard output
// ("ok", "FAIL" with what to do, or "skip" for a part not configured). Returns the exit status:
// 0 when nothing failed, 1 otherwise.
int RunCheck(const Options& opts, const RunSettings& settings);

}  // namespace cmd
