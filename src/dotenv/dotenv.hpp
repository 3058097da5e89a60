#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dotenv {

// Sets environment variables from the KEY=value lines of the file at `path`, never overwriting a
// variable that is already set (even to ""). Returns false when the file cannot be opened, true
// otherwise, also when it set nothing or a line over 65,536 bytes stopped the reading.
bool Load(const std::string& path);

// The KEY and value of one line of a .env file (its line end may still be there): none for a
// blank line, a comment, a line without "=", an empty key or value, or a NUL byte in either.
std::optional<std::pair<std::string_view, std::string_view>> ParseLine(std::string_view line);

}  // namespace dotenv
