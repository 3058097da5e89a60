#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/posix.hpp"
#include "support/descriptors.hpp"
#include "support/in_child.hpp"
#include "support/temp_dir.hpp"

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

// Starts a shell with InheritOnlyStandardStreams and `fa` (null for none), and returns the
// descriptors it was given, or {-1} when it could not be started.
std::vector<int> ChildDescriptors(const std::string& dir, posix_spawn_file_actions_t* fa,
                                  std::initializer_list<int> closed) {
  posix_spawn_file_actions_t none;
  posix_spawn_file_actions_init(&none);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  const std::string out = dir + "/fds";
  std::string argv_text[] = {"/bin/sh", "-c", support::kListDescriptors, "sh", out};
  char* argv[] = {argv_text[0].data(), argv_text[1].data(), argv_text[2].data(),
                  argv_text[3].data(), argv_text[4].data(), nullptr};
  if (fa == nullptr) fa = &none;
  pid_t pid = -1;
  int rc = base::InheritOnlyStandardStreams(fa, &attr, closed);
  if (rc == 0) rc = ::posix_spawn(&pid, argv[0], fa, &attr, argv, base::Environment());
  posix_spawn_file_actions_destroy(&none);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return {-1};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1};
  return support::ReadDescriptors(out);
}

// A child keeps its standard streams, whether set up for it or taken over from us, and nothing
// else of ours: here a descriptor without close-on-exec, as Asio opens its sockets.
TEST(InheritOnlyStandardStreams, ChildGetsItsStandardStreamsAndNothingElse) {
  const support::TempDir dir;
  const int extra = ::dup(2);
  ASSERT_GE(extra, 3);
  ASSERT_EQ(::fcntl(extra, F_GETFD) & FD_CLOEXEC, 0);
  int p[2];
  ASSERT_EQ(base::OpenPipe(p), 0);

  enum class Setup { kTakenOver, kSetUp, kStdinClosedForIt, kOurStdinClosed };
  struct Row {
    const char* name;
    Setup setup;
    std::vector<int> want;
  };
  const Row rows[] = {
      {"all three taken over", Setup::kTakenOver, {0, 1, 2}},
      {"stdin opened and stdout a pipe for it, stderr taken over", Setup::kSetUp, {0, 1, 2}},
      {"stdin closed for it", Setup::kStdinClosedForIt, {1, 2}},
      {"our own stdin closed", Setup::kOurStdinClosed, {1, 2}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    switch (r.setup) {
      case Setup::kTakenOver:
        EXPECT_EQ(ChildDescriptors(dir.path(), nullptr, {}), r.want);
        break;
      case Setup::kSetUp: {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        ASSERT_EQ(posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0), 0);
        ASSERT_EQ(posix_spawn_file_actions_adddup2(&fa, p[1], 1), 0);
        EXPECT_EQ(ChildDescriptors(dir.path(), &fa, {}), r.want);
        posix_spawn_file_actions_destroy(&fa);
        break;
      }
      case Setup::kStdinClosedForIt:
        EXPECT_EQ(ChildDescriptors(dir.path(), nullptr, {0}), r.want);
        break;
      case Setup::kOurStdinClosed:
        // Descriptor 0 belongs to the whole test program.
        support::InChild([&]() -> std::string {
          ::close(0);
          const auto got = ChildDescriptors(dir.path(), nullptr, {});
          return got == r.want ? "" : "got " + testing::PrintToString(got);
        });
        break;
    }
  }
  ::close(p[0]);
  ::close(p[1]);
  ::close(extra);
}

}  // namespace
