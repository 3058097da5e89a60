#pragma once

// The few process-level calls whose spelling differs between Linux, macOS and Windows.

#include <string>
#include <vector>

namespace base {

// The command-line arguments after the program's name, as UTF-8: on Windows read from the
// system's UTF-16 command line, since main's `argv` is in the ANSI code page and would lose any
// character outside it (a device name, a path).
std::vector<std::string> Arguments(int argc, char** argv);

}  // namespace base

#if defined(_WIN32)

#include <string_view>

#include "base/error.hpp"

namespace base {

// The last error of a Windows call in this thread (GetLastError) as an Error.
Error LastError();

// UTF-8 to UTF-16 and back, for the system's wide calls; invalid input becomes U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The command line under which a child's C runtime splits out `args` again, each one whole.
std::wstring CommandLine(const std::vector<std::string>& args);

// The full path of the program `name` ("ffmpeg"): the folder of this program first, then each
// folder of PATH, trying ".exe" after the name. The working folder is not searched (where
// Windows itself would look first), so a program left in a church's settings folder is never
// run by mistake. Empty when not found.
std::string FindProgram(const std::string& name);

// A started child process.
struct Spawned {
  void* process = nullptr;  // the process handle; the caller closes it
  unsigned long pid = 0;
};

// What StartChild needs besides the arguments.
struct SpawnOptions {
  // The child's standard input, output and error: handles of ours, handed over as copies. No
  // other handle of ours reaches the child (Asio's sockets are inheritable, and a child holding
  // a copy of a connection keeps it open after we close ours).
  void* in = nullptr;
  void* out = nullptr;
  void* err = nullptr;
  // A UTF-16 environment block (NAME=value\0...\0\0), or empty for ours.
  std::wstring env;
  std::string cwd;  // empty: ours
  // More CreateProcess flags (e.g. CREATE_NEW_PROCESS_GROUP).
  unsigned long flags = 0;
};

// This process's environment, for reading every variable.
char** Environment();

// Starts `args`: args[0] is the program's path, to which ".exe" is added when only that names a
// file.
Result<Spawned> StartChild(const std::vector<std::string>& args, const SpawnOptions& opts);

}  // namespace base

#else

#include <spawn.h>

#include <initializer_list>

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

#endif
