/*
 * Tests how child processes are started and what they need for it, with one half built on Windows
 * and the other elsewhere. Both halves make the same demand: a child gets its standard streams and
 * no other open handle or descriptor of this process. The Windows half runs this same program
 * again, filtered to the probe test; the other half lets a shell list its descriptors into a file.
 * The remaining tests cover command lines, text conversion, program lookup, pipes and the
 * environment.
 */
#if defined(_WIN32)

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/posix.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(CommandLine, EachArgumentComesBackWhole) {
  struct Row {
    std::vector<std::string> args;
    std::wstring want;
  };
  // Quotes go only around an argument that is empty or holds a blank, tab or quote. Backslashes
  // are doubled only before a quote: the two in a\\"b become four, and a fifth escapes the quote.
  // The one at the end of a quoted folder is doubled so that it does not escape the closing quote.
  const Row rows[] = {
      {{"C:\\ffmpeg\\ffmpeg.exe", "-i", "audio=Mic"}, L"C:\\ffmpeg\\ffmpeg.exe -i audio=Mic"},
      {{"a b", ""}, L"\"a b\" \"\""},
      {{"audio=Microphone (USB Audio)"}, L"\"audio=Microphone (USB Audio)\""},
      {{"say \"hi\""}, L"\"say \\\"hi\\\"\""},
      {{"C:\\dir with space\\"}, L"\"C:\\dir with space\\\\\""},
      {{"a\\\\\"b"}, L"\"a\\\\\\\\\\\"b\""},
      {{"tab\there"}, L"\"tab\there\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    const std::wstring line = base::CommandLine(r.args);
    EXPECT_EQ(line, r.want);
    // What a child's runtime splits it into; a program name first, as the child sees it.
    int n = 0;
    // CommandLineToArgvW reads the first word by simpler rules than the rest, so prog takes that
    // place and the loop starts at 1. The array and its strings are one block, freed by one
    // LocalFree.
    wchar_t** argv = ::CommandLineToArgvW((L"prog " + line).c_str(), &n);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> back;
    for (int i = 1; i < n; ++i) back.push_back(base::Narrow(argv[i]));
    ::LocalFree(argv);
    EXPECT_EQ(back, r.args);
  }
}

TEST(Utf8, WidenAndNarrow) {
  struct Row {
    std::string utf8;
    std::wstring utf16;
  };
  // U+1F3B5 takes four bytes in UTF-8 and a surrogate pair in UTF-16, so neither direction can
  // convert unit by unit.
  const Row rows[] = {
      {"", L""},
      {"Microphone (USB Audio)", L"Microphone (USB Audio)"},
      {"Mikrofonarray (Realtek\u00ae Audio)", L"Mikrofonarray (Realtek\u00ae Audio)"},
      {"\u65e5\u672c \U0001F3B5", L"\u65e5\u672c \U0001F3B5"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.utf8);
    EXPECT_EQ(base::Widen(r.utf8), r.utf16);
    EXPECT_EQ(base::Narrow(r.utf16), r.utf8);
  }
  // An invalid byte becomes U+FFFD instead of failing the conversion, so this text can't be
  // narrowed back to its input.
  EXPECT_EQ(base::Widen("a\xff"), L"a\ufffd");
}

// The program's own folder, then PATH; never the working folder.
TEST(FindProgram, SearchesPathButNotTheWorkingFolder) {
  const support::TempDir on_path, cwd;
  const std::string quoted = on_path.path() + "\\quoted";
  std::filesystem::create_directory(quoted);
  on_path.Write("tool.exe", "");
  on_path.Write("quoted/other.exe", "");
  cwd.Write("planted.exe", "");
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  // The empty entry between the two semicolons must not be taken for the working folder, which
  // holds planted.exe. The quotes around the last folder are not part of its name.
  const support::ScopedEnv path("PATH", on_path.path() + ";;\"" + quoted + "\"");
  struct Row {
    std::string name;
    std::string want;
  };
  // A name without .exe is found with it added; an empty result means not found.
  const Row rows[] = {
      {"tool", on_path.path() + "\\tool.exe"},
      {"tool.exe", on_path.path() + "\\tool.exe"},
      {"other", quoted + "\\other.exe"},
      {"planted", ""},
      {"absent", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(base::FindProgram(r.name), r.want);
  }
  // The working folder belongs to the whole process, so later tests need it back. The checks above
  // are EXPECTs, so a failing row still gets here.
  std::filesystem::current_path(old_cwd);
}

// Run by the test below in a child of its own (skipped otherwise): the handle named in
// BRIDGE_PROBE_HANDLE must not have reached it, and its standard output must have.
TEST(StartChildProbe, OnlyStandardHandlesArrived) {
  const char* probe = std::getenv("BRIDGE_PROBE_HANDLE");
  if (probe == nullptr) GTEST_SKIP() << "run by StartChild.ChildGetsItsStandardHandlesAndNothingElse";
  // The text is the parent's handle value in hexadecimal. An inherited handle keeps its value in
  // the child, so asking about that value tells whether it arrived.
  const auto extra = reinterpret_cast<HANDLE>(std::strtoull(probe, nullptr, 16));
  DWORD flags = 0;
  EXPECT_FALSE(::GetHandleInformation(extra, &flags)) << "the extra handle was inherited";
  // The opposite check: a child that was given no handles at all would pass the one above.
  EXPECT_TRUE(::GetHandleInformation(::GetStdHandle(STD_OUTPUT_HANDLE), &flags));
}

// A child gets its three standard handles and nothing else of ours: here an inheritable handle,
// as Asio's sockets are.
TEST(StartChild, ChildGetsItsStandardHandlesAndNothingElse) {
  // TRUE marks the event as inheritable, so ordinary inheritance would hand it to the child.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE extra = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(extra, nullptr);
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // One handle serves as both input and output, hence the read and write access. It is opened
  // without the inherit flag, so StartChild has to see to it that the child gets it.
  const HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    0, nullptr);
  char value[32];
  std::snprintf(value, sizeof value, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(extra)));
  // Set before StartChild, so that the child can find it in its environment; without it the probe
  // skips itself and would prove nothing.
  const support::ScopedEnv env("BRIDGE_PROBE_HANDLE", std::string(value));
  auto child = base::StartChild(
      {base::Narrow(self), "--gtest_filter=StartChildProbe.OnlyStandardHandlesArrived"},
      base::SpawnOptions{.in = null, .out = null, .err = ::GetStdHandle(STD_ERROR_HANDLE)});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_EQ(::WaitForSingleObject(child->process, 60000), WAIT_OBJECT_0);
  // Starts at 1 so that a failed query can't pass for a clean exit.
  DWORD code = 1;
  ::GetExitCodeProcess(child->process, &code);
  EXPECT_EQ(code, 0u) << "see the child's failure above";
  ::CloseHandle(child->process);
  ::CloseHandle(null);
  ::CloseHandle(extra);
}

}  // namespace

#else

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
  // p[0] is the read end and p[1] the write end.
  int p[2];
  ASSERT_EQ(base::OpenPipe(p), 0);
  for (int fd : p) {
    SCOPED_TRACE(fd);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  // Three bytes fit in an empty pipe, so the write returns though nobody is reading yet.
  ASSERT_EQ(::write(p[1], "abc", 3), 3);
  ::close(p[1]);
  char buf[8];
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // The bytes are used up and the write end is closed, so read returns 0. With a write end still
  // open it would block here.
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 0);
  ::close(p[0]);
}

TEST(Environment, SeesWhatSetenvSet) {
  ASSERT_EQ(::setenv("BRIDGE_POSIX_T", "x=1", 1), 0);
  int found = 0;
  for (char** e = base::Environment(); *e != nullptr; ++e) {
    // The whole entry is compared, because the value has an equals sign of its own. Counting also
    // catches an entry listed twice.
    if (std::string(*e) == "BRIDGE_POSIX_T=x=1") ++found;
  }
  ::unsetenv("BRIDGE_POSIX_T");
  EXPECT_EQ(found, 1);
}

// Starts a shell with InheritOnlyStandardStreams and `fa` (null for none), and returns the
// descriptors it was given, or {-1} when it could not be started.
std::vector<int> ChildDescriptors(const std::string& dir, posix_spawn_file_actions_t* fa,
                                  std::initializer_list<int> closed) {
  // Set up even when the caller brings its own actions, so that destroying it below is right on
  // every path. The caller's fa stays the caller's to destroy.
  posix_spawn_file_actions_t none;
  posix_spawn_file_actions_init(&none);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  const std::string out = dir + "/fds";
  // argv needs writable pointers, so the strings live in this array until the spawn. After -c and
  // the script, sh becomes $0 and out becomes $1.
  std::string argv_text[] = {"/bin/sh", "-c", support::kListDescriptors, "sh", out};
  char* argv[] = {argv_text[0].data(), argv_text[1].data(), argv_text[2].data(),
                  argv_text[3].data(), argv_text[4].data(), nullptr};
  if (fa == nullptr) fa = &none;
  pid_t pid = -1;
  // Must come before the spawn, which uses the fa and attr prepared here. posix_spawn returns its
  // error number instead of setting errno, so one rc serves both calls.
  int rc = base::InheritOnlyStandardStreams(fa, &attr, closed);
  if (rc == 0) rc = ::posix_spawn(&pid, argv[0], fa, &attr, argv, base::Environment());
  posix_spawn_file_actions_destroy(&none);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return {-1};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The list is read only after exit status 0: calls with the same dir share one file, so a failed
  // shell could leave an earlier list behind.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1};
  return support::ReadDescriptors(out);
}

// A child keeps its standard streams, whether set up for it or taken over from us, and nothing
// else of ours: here a descriptor without close-on-exec, as Asio opens its sockets.
TEST(InheritOnlyStandardStreams, ChildGetsItsStandardStreamsAndNothingElse) {
  const support::TempDir dir;
  // dup gives a descriptor without close-on-exec whatever the source has, so an ordinary spawn
  // would pass it on.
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
  // The lists are exact, so the pipe's own numbers must not show up either: in the second row the
  // child holds the write end only as descriptor 1.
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
        // dup2 leaves close-on-exec off on the new descriptor, so the pipe survives as 1 although
        // p[1] itself has the flag.
        ASSERT_EQ(posix_spawn_file_actions_adddup2(&fa, p[1], 1), 0);
        EXPECT_EQ(ChildDescriptors(dir.path(), &fa, {}), r.want);
        posix_spawn_file_actions_destroy(&fa);
        break;
      }
      case Setup::kStdinClosedForIt:
        // The {0} asks for descriptor 0 to be closed in the child; in the next row there is none
        // to pass on in the first place.
        EXPECT_EQ(ChildDescriptors(dir.path(), nullptr, {0}), r.want);
        break;
      case Setup::kOurStdinClosed:
        // Descriptor 0 belongs to the whole test program.
        support::InChild([&]() -> std::string {
          ::close(0);
          // Only the forked copy has lost descriptor 0. The lists go back as text, since a failed
          // EXPECT in here would not reach the parent's results.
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

#endif
