/*
 * Builds the version line from the build's macros, with no parentheses when the commit is empty.
 */
#include "cmd/version.hpp"

#include <string_view>

#include "bridge_version.hpp"

namespace cmd {

std::string VersionLine() {
  constexpr std::string_view commit = BRIDGE_COMMIT;
  std::string line = "bridge " BRIDGE_VERSION;
  if (!commit.empty()) line += " (" + std::string(commit) + ")";
  return line;
}

}  // namespace cmd
