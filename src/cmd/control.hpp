#pragma once

#include <string>

#include "control/records.hpp"

namespace cmd {

// Runs under the desktop app: serves the control interface on the loopback address `addr`,
// announces it on standard output, and stops when standard input ends or a signal arrives.
// Returns the exit status (1 after a fatal error, already logged).
int RunControl(const std::string& addr, control::Settings initial);

// Whether `addr` is host:port with a loopback IP literal as host (IPv6 in brackets); fills in the
// host without brackets and the port.
bool SplitLoopback(const std::string& addr, std::string& host, std::string& port);

}  // namespace cmd
