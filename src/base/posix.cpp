#include "base/posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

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

int InheritOnlyStandardStreams(posix_spawn_file_actions_t* fa, posix_spawnattr_t* attr,
                               std::initializer_list<int> closed) {
#if defined(__linux__)
  (void)attr;
  int rc = ::posix_spawn_file_actions_addclosefrom_np(fa, 3);
  for (int fd : closed) {
    if (rc == 0) rc = ::posix_spawn_file_actions_addclose(fa, fd);
  }
  return rc;
#elif defined(__APPLE__)
  // With POSIX_SPAWN_CLOEXEC_DEFAULT the child keeps only what a file action names (the targets
  // of dup2 and open among them), so a standard stream it takes over from us needs an action of
  // its own, and one it must start without needs none. Naming a descriptor that is closed here
  // fails the spawn; one marked close-on-exec would not have reached the child anyway.
  for (int fd = 0; fd <= 2; ++fd) {
    if (std::find(closed.begin(), closed.end(), fd) != closed.end()) continue;
    const int fd_flags = ::fcntl(fd, F_GETFD);
    if (fd_flags < 0 || (fd_flags & FD_CLOEXEC) != 0) continue;
    if (int rc = ::posix_spawn_file_actions_addinherit_np(fa, fd)) return rc;
  }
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
