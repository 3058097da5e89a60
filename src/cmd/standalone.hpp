#pragma once

#include "cmd/flags.hpp"
#include "cmd/settings.hpp"

namespace cmd {

// One bridge run with `settings` and at most one audio source (from `opts`), until SIGINT or
// SIGTERM or the server's shutdown. Returns the exit status: 0 after an orderly end, 1 after a
// fatal error (already logged).
int RunStandalone(const Options& opts, const RunSettings& settings);

}  // namespace cmd
