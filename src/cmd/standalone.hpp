#pragma once

#include "cmd/flags.hpp"

namespace cmd {

// One bridge run with at most one audio source, until SIGINT or SIGTERM or the server's shutdown.
// Returns the exit status: 0 after an orderly end, 1 after a fatal error (already logged).
int RunStandalone(const Options& opts);

}  // namespace cmd
