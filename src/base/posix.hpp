#pragma once

// The few process-level calls whose spelling differs between Linux and macOS.
namespace base {

// Opens a pipe whose two ends are closed on exec, as pipe(2) fills `fds`. Returns 0, or -1 with
// errno set.
int OpenPipe(int (&fds)[2]);

// This process's environment, for handing on to a child process.
char** Environment();

}  // namespace base
