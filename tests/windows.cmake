# The tests that do not run in the Windows build, each with the reason; every other test runs
# there (under wine64 on Linux, natively in the GitHub workflow's Windows job). The POSIX-only ones
# are not compiled for Windows at all; the list is where they are named.
set(BRIDGE_WINDOWS_SKIPPED
  # fork() and the flags of descriptor 0 (O_NONBLOCK) exist only on POSIX systems; Windows' own
  # standard input is tested by StdinStreamTest.* and, through bridge.exe, by
  # Standalone.StdinAudioIsStreamed and Standalone.SilentStdinDoesNotHoldUpTheStop.
  StdinStream.ReadsAndRestoresTheFlagsOnClose
  StdinStream.DestructorRestoresTheFlags
  ReaderSourceOnStdin.*
  # posix_spawn and descriptors; Windows' child processes are tested by CommandLine.* and
  # StartChild.*.
  OpenPipe.*
  Environment.SeesWhatSetenvSet
  InheritOnlyStandardStreams.*
  # The stand-in ffmpeg is a shell script (so are four rows of
  # Check.PrintsOneLinePerPartAndFailsWithWhatToDo and three of Check.ListsTheInputsFfmpegSees,
  # left out there).
  MicTest.*
  Standalone.MicrophoneThroughFfmpegIsStoppedWithTheBridge
  # PulseAudio and ALSA are Linux's.
  MicInput.PulseWhenItsServerCanBeReachedElseAlsa
  # Windows has no descriptor limit to raise or lower (setrlimit).
  HttpServerTest.AcceptOutlivesRunningOutOfDescriptors
  HttpTest.GetOutOfDescriptorsSaysSo
  Descriptors.TheSoftLimitRisesToTheHardOneUpToTheCap
  # The client takes its trusted roots from Windows' certificate store, not from SSL_CERT_FILE, so
  # the tests' own certificate is not trusted there.
  TlsTest.*
  # Windows keeps no empty environment variable: setting one to "" removes it.
  LoadTest.NeverOverwritesTheEnvironment
  # Windows keeps no environment variable longer than 32,767 characters.
  LoadTest.LineOf65536BytesEndsTheReading
  # Tests of CTest's own. The console in headless Chromium drives the Linux build (Debian's
  # Chromium and the POSIX shell launcher); the console launcher for Windows is tested by
  # Console.* instead.
  browser_console
  browser_launcher
  browser_worklet
  # Installs the POSIX layout (bin/, share/bridge/) and stops the bridge with SIGTERM; the Windows
  # layout is the .zip's.
  Packaging.InstalledRehearsal
)
# Under wine only (the GitHub workflow's Windows job runs these): wine runs on Linux's TCP stack
# and passes little of Windows' own through.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_HOST_WIN32)
  list(APPEND BRIDGE_WINDOWS_SKIPPED
    # wine answers SIO_TCP_INFO with WSAEOPNOTSUPP: the bytes in flight cannot be read.
    UplinkConn.UnacknowledgedBytesFollowTheAcknowledgements
    # wine refuses TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT and TCP_MAXRT (WSAENOPROTOOPT), so
    # neither the options nor the bound on unacknowledged data that ends a dead path take.
    Transport.TheUnacknowledgedDataBoundSkipsLoopbackPeers
    DeadPathTest.CloseGivesUpWhenItsFrameCannotBeWritten
    DeadPathTest.UnacknowledgedDataEndsTheConnection
    DeadPathTest.AnHttpRequestIntoADeadPathFails
    # wine leaves an overlapped send pending when its socket is closed (Windows' closesocket ends
    # every pending overlapped operation as aborted): the answer limit, which closes the socket,
    # never ends the write, and the client never sees the connection go.
    HttpServerTest.AnAnswerNotWrittenInTimeEndsItsConnection
    # wine ends a read pending on a closed socket with an error of its own (676, which Windows does
    # not have) rather than as aborted.
    HttpServerTest.CloseEndsServeAndEveryConnection
    # Linux's send buffer grows to megabytes under wine; on Windows the ideal send backlog keeps
    # what waits unsent near what the path carries, so that slides do not wait behind audio.
    Uplink.SlidesGoFirstOnALinkSlowerThanTheAudio
    Uplink.AudioTheLinkCannotCarryIsReported
  )
endif()
# GoogleTest's filter takes them all; CTest's own are disabled by name in CMakeLists.txt.
list(JOIN BRIDGE_WINDOWS_SKIPPED ":" skipped)
set(BRIDGE_WINDOWS_TEST_FILTER "-${skipped}")
