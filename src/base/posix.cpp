#include "base/posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#if defined(__linux__)
extern char** environ;
#elif defined(__APPLE__)
#include <crt_externs.h>
#endif

namespace base {

int OpenPipe(int (&fds)[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC);
#elif defined(__APPLE__)
  // macOS has no pipe2. A fork in another thread between pipe and fcntl could inherit the ends,
  // but this program starts its children only from its one event-loop thread.
  if (::pipe(fds) != 0) return -1;
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return -1;
    }
  }
  return 0;
#else
#error "OpenPipe: no close-on-exec pipe for this platform"
#endif
}

int InheritOnlyStandardStreams(posix_spawn_file_actions_t* fa, posix_spawnattr_t* attr) {
#if defined(__linux__)
  (void)attr;
  return ::posix_spawn_file_actions_addclosefrom_np(fa, 3);
#elif defined(__APPLE__)
  // Everything not named by a file action is closed in the child; dup2 targets are kept.
  (void)fa;
  short flags = 0;
  if (int rc = ::posix_spawnattr_getflags(attr, &flags)) return rc;
  return ::posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT));
#else
#error "InheritOnlyStandardStreams: no way to close inherited descriptors on this platform"
#endif
}

char** Environment() {
#if defined(__linux__)
  return environ;
#elif defined(__APPLE__)
  // A plain `environ` declaration links only into executables on macOS; _NSGetEnviron also works
  // from a library, which is what this code is compiled into.
  return *_NSGetEnviron();
#else
#error "Environment: no environment accessor for this platform"
#endif
}

}  // namespace base
