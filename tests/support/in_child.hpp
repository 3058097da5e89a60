#pragma once

// Windows has no fork: the tests that use these are listed in tests/windows.cmake.
#if defined(_WIN32)
#else

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace support {

// Descriptor 0 belongs to the whole test program, so each case runs in a child process of its
// own. `body` returns an empty string on success, otherwise what went wrong.
inline void InChild(const std::function<std::string()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string failure = body();
    if (!failure.empty()) std::fprintf(stderr, "child: %s\n", failure.c_str());
    std::fflush(nullptr);
    ::_exit(failure.empty() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << "child died, status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's message above";
}

// Puts the read end of a new blocking pipe on descriptor 0; returns the write end.
inline int PipeOnStdin() {
  int p[2];
  if (::pipe(p) != 0) return -1;
  ::dup2(p[0], 0);
  ::close(p[0]);
  return p[1];
}

}  // namespace support

#endif
