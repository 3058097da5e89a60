#pragma once

#include <optional>
#include <string>

#include "simulator.hpp"
#include "standins/propresenter_server.hpp"

namespace simulator {

// ProPresenter's answer to `method` `target`: /version and browsing of libraries, presentations
// and playlists. nullopt leaves the request to the server: the status items, the update stream,
// or its own 404.
std::optional<standins::ProAnswer> Answer(Simulator& sim, const std::string& method,
                                          const std::string& target);

}  // namespace simulator
