#pragma once

#include <cstdint>

namespace cmd {

// The most open descriptors the bridge asks for. It needs a few dozen at most: the control
// interface serves 32 connections at once, each request holds at most one connection of its own
// to ProPresenter or the notes server, and a run holds a handful. This leaves a wide margin for
// sockets still closing, while staying under macOS's OPEN_MAX (10240), above which setrlimit
// refuses a soft limit when the hard one reads unlimited.
inline constexpr std::uint64_t kDescriptorCap = 4096;

// Raises the soft limit on open descriptors to the hard limit, at most `cap`; never lowers it.
// macOS starts programs with a soft limit of 256. Returns the soft limit now in force (0 when it
// cannot be read).
std::uint64_t RaiseDescriptorLimit(std::uint64_t cap = kDescriptorCap);

}  // namespace cmd
