# The Windows build with mingw-w64's g++ (threads through winpthreads: the -posix variant, which
# has std::thread). Cross-compiling on Debian (`scripts/deps mingw`, `scripts/mingw-openssl`), the
# programs run under wine64; natively in MSYS2's MINGW64 shell they run as they are.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)

if(CMAKE_HOST_WIN32)
  # MSYS2: the compiler and the libraries are the environment's own (pacman's mingw-w64-x86_64-*).
  find_program(CMAKE_C_COMPILER NAMES gcc REQUIRED)
  find_program(CMAKE_CXX_COMPILER NAMES g++ REQUIRED)
  find_program(CMAKE_RC_COMPILER NAMES windres REQUIRED)
else()
  find_program(CMAKE_C_COMPILER NAMES ${triple}-gcc-posix REQUIRED)
  find_program(CMAKE_CXX_COMPILER NAMES ${triple}-g++-posix REQUIRED)
  find_program(CMAKE_RC_COMPILER NAMES ${triple}-windres REQUIRED)

  # OpenSSL as scripts/mingw-openssl built it; Boost's and fmt's headers are Debian's (see
  # cmake/mingw.cmake), nothing else of the host is looked at.
  if(DEFINED ENV{BRIDGE_MINGW_CACHE})
    set(BRIDGE_MINGW_CACHE "$ENV{BRIDGE_MINGW_CACHE}")
  else()
    set(BRIDGE_MINGW_CACHE "$ENV{HOME}/.cache/bridge-mingw")
  endif()
  set(OPENSSL_ROOT_DIR "${BRIDGE_MINGW_CACHE}/openssl")
  set(CMAKE_FIND_ROOT_PATH /usr/${triple} "${OPENSSL_ROOT_DIR}")
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

  # Tests and tools run through wine (scripts/wine-run: a prefix of our own, quiet).
  get_filename_component(bridge_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${bridge_root}/scripts/wine-run")
endif()
