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
