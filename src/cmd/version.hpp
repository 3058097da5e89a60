#pragma once

#include <string>

namespace cmd {

// "bridge 0.9.0 (1a2b3c4)": the version and, when built from a git checkout, the commit (with
// "-dirty" when it had uncommitted changes).
std::string VersionLine();

}  // namespace cmd
