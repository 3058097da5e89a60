#pragma once

namespace cmd {

// The bridge executable: parses the command line, loads .env, and runs standalone or under the
// desktop app. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace cmd
