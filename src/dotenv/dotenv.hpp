#pragma once

#include <string>

namespace dotenv {

// Sets environment variables from the KEY=value lines of the file at `path`, never overwriting a
// variable that is already set (even to ""). Returns false when the file cannot be opened, true
// otherwise, also when it set nothing or a line over 65,536 bytes stopped the reading.
bool Load(const std::string& path);

}  // namespace dotenv
