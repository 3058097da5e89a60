# The Windows build (mingw-w64, preset `mingw`): every program is linked statically, so that it
# needs no DLL beyond Windows' own. Boost.JSON and Boost.URL come from their sources, fmt from its
# headers (header-only in MSYS2) and GoogleTest is built from its sources where Debian's googletest
# package put them. The preset keeps line tables only as debug information: Windows' debuggers do
# not read DWARF, and the stack traces of a failing test need no more.
# Included from the top-level CMakeLists.txt on Windows.
if(NOT MINGW)
  message(FATAL_ERROR "The Windows build is made with mingw-w64's g++ (cmake --preset mingw)")
endif()
# Windows 10 and later: the keepalive options and the console's and pipes' calls used here; the
# declarations of 1703 (NTDDI_WIN10_RS2) for the connection's statistics (SIO_TCP_INFO), which
# older versions answer with an error.
add_compile_definitions(_WIN32_WINNT=0x0A00 NTDDI_VERSION=0x0A000003 WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static)

# Each program carries a manifest (packaging/windows/program.manifest) that makes UTF-8 its code
# page: the system's error messages, file names and environment then arrive as UTF-8, as
# everything the bridge prints is.
enable_language(RC)
set(BRIDGE_WINDOWS_RC ${PROJECT_BINARY_DIR}/program.rc)
file(WRITE ${BRIDGE_WINDOWS_RC}
  "1 24 \"${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest\"\n")

if(CMAKE_CROSSCOMPILING AND NOT CMAKE_HOST_WIN32)
  # Debian's Boost and fmt headers, seen through a folder that holds nothing else: /usr/include
  # itself would put the host's C library before mingw's.
  set(host_headers ${PROJECT_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${host_headers})
  foreach(lib boost fmt)
    if(NOT EXISTS /usr/include/${lib})
      message(FATAL_ERROR "/usr/include/${lib} is missing: scripts/deps installs it")
    endif()
    file(CREATE_LINK /usr/include/${lib} ${host_headers}/${lib} SYMBOLIC)
  endforeach()
  add_library(Boost::headers INTERFACE IMPORTED)
  target_include_directories(Boost::headers SYSTEM INTERFACE ${host_headers})
  # {fmt}'s compiled part once (cmake/fmt_sources.cpp), not in every unit as header-only would.
  add_library(bridge_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_sources.cpp)
  target_include_directories(bridge_fmt SYSTEM PUBLIC ${host_headers})
  set(BRIDGE_FMT bridge_fmt)
else()
  find_package(Boost 1.81 REQUIRED CONFIG)
  find_package(fmt REQUIRED)
  set(BRIDGE_FMT fmt::fmt-header-only)
endif()

add_library(bridge_boost_sources STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_sources.cpp)
target_link_libraries(bridge_boost_sources PUBLIC Boost::headers)
add_library(Boost::json ALIAS bridge_boost_sources)
add_library(Boost::url ALIAS bridge_boost_sources)

if(BRIDGE_TESTS)
  set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")
  if(EXISTS ${GTEST_SOURCE_DIR}/CMakeLists.txt)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    # winpthreads, as the rest of the program uses.
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(${GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
