#pragma once

#include <string>

namespace simulator {

// The demo sermon installed with the simulator, found from where the running program is (not the
// folder it was started in), so that an installed simulator shows it started from anywhere.
// Empty when the program cannot tell where it is.
std::string InstalledSermon();

}  // namespace simulator
