#pragma once

#include <spawn.h>

#include <initializer_list>

// The few process-level calls whose spelling differs between Linux and macOS.
namespace base {

// Opens a pipe whose two ends are closed on exec, as pipe(2) fills `fds`. Returns 0, or -1 with
// errno set.
int OpenPipe(int (&fds)[2]);

// Makes a child started with `fa` and `attr` inherit no descriptor but its standard streams:
// those `fa` sets up, and those of ours it takes over as they are, except the ones in `closed`,
// which it starts without. Asio opens sockets without close-on-exec, and a child holding a copy
// of a connection keeps it open after we close ours. Call it after the other file actions.
// Returns 0 or an error number.
int InheritOnlyStandardStreams(posix_spawn_file_actions_t* fa, posix_spawnattr_t* attr,
                               std::initializer_list<int> closed = {});

// This process's environment, for handing on to a child process.
char** Environment();

}  // namespace base
