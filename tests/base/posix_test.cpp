#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/posix.hpp"

namespace {

TEST(OpenPipe, BothEndsCloseOnExecAndCarryBytes) {
  int p[2];
  ASSERT_EQ(base::OpenPipe(p), 0);
  for (int fd : p) {
    SCOPED_TRACE(fd);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  ASSERT_EQ(::write(p[1], "abc", 3), 3);
  ::close(p[1]);
  char buf[8];
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 0);
  ::close(p[0]);
}

TEST(Environment, SeesWhatSetenvSet) {
  ASSERT_EQ(::setenv("BRIDGE_POSIX_T", "x=1", 1), 0);
  int found = 0;
  for (char** e = base::Environment(); *e != nullptr; ++e) {
    if (std::string(*e) == "BRIDGE_POSIX_T=x=1") ++found;
  }
  ::unsetenv("BRIDGE_POSIX_T");
  EXPECT_EQ(found, 1);
}

}  // namespace
