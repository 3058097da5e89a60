# Build time, taken where it is spent: the headers every unit parses again, the debug information
# and the links of the code that only tests (the test programs, the stand-ins, the test helpers,
# the benchmarks). The program and the tools keep the build type's debug information. Included
# from CMakeLists.txt; bridge_target_options calls bridge_build_speed for each target of ours.

option(BRIDGE_PCH "Precompile the third-party headers that most units include" ON)

# ccache caches units that use a precompiled header only when told to be sloppy about what it
# cannot see through one (the defines before it, __TIME__), and about the header being new.
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CCACHE_PROGRAM})
endif()

# mold links a test program in a fraction of ld.bfd's time; each one carries the debug
# information of the whole program.
if(NOT APPLE)
  find_program(BRIDGE_MOLD mold)
  if(BRIDGE_MOLD)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=mold BRIDGE_LINKS_WITH_MOLD)
  endif()
endif()

# The third-party headers that most units include (a header of our own would rebuild every unit
# on each change to it). Beast is left out: only src/net and the stand-ins use it, and a larger
# header costs every unit that loads it.
set(BRIDGE_PCH_HEADERS
  <algorithm> <chrono> <cstddef> <cstdint> <functional> <map> <memory> <optional> <span>
  <string> <string_view> <utility> <variant> <vector>
  <fmt/format.h>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/json/value.hpp> <boost/system/error_code.hpp>)

# One precompiled header per kind of unit, since a header is used only with the definitions and
# instrumentation it was built with (g++ takes one built with -g for units built with -g1): the
# program's units, the test programs' (GoogleTest's header too), each instrumented or not. Each is
# built by a target of its own from an empty unit, with the same options and definitions as its
# users.
function(bridge_pch_donor name gtest sanitized)
  set(empty ${PROJECT_BINARY_DIR}/pch/empty.cpp)
  if(NOT EXISTS ${empty})
    file(WRITE ${empty} "")
  endif()
  add_library(${name} OBJECT ${empty})
  target_link_libraries(${name} PRIVATE bridge_include Boost::json Boost::url)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE
      -Wno-mismatched-new-delete -Wno-subobject-linkage -Wno-restrict)
  endif()
  target_compile_definitions(${name} PRIVATE BOOST_ASIO_NO_DEPRECATED)
  set(headers ${BRIDGE_PCH_HEADERS})
  if(gtest)
    target_link_libraries(${name} PRIVATE GTest::gtest)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  if(sanitized)
    target_compile_options(${name} PRIVATE ${SANITIZE_FLAGS})
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Without a timestamp in it, ccache can cache the units that use it.
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

# bridge_build_speed(target test sanitized): `test` is true for code that only tests, which gets
# line tables and function names as debug information (a failing test's stack trace and the
# sanitizers' reports keep their files and lines) and mold as linker where it is installed.
function(bridge_build_speed target test sanitized)
  get_target_property(type ${target} TYPE)
  if(test)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
    if(type STREQUAL "EXECUTABLE" AND BRIDGE_LINKS_WITH_MOLD)
      target_link_options(${target} PRIVATE -fuse-ld=mold)
    endif()
  endif()
  if(BRIDGE_PCH)
    get_target_property(libs ${target} LINK_LIBRARIES)
    set(gtest OFF)
    set(donor bridge_pch)
    if(GTest::gtest_main IN_LIST libs)
      set(gtest ON)
      string(APPEND donor _gtest)
    endif()
    if(sanitized)
      string(APPEND donor _sanitized)
    endif()
    if(NOT TARGET ${donor})
      bridge_pch_donor(${donor} ${gtest} ${sanitized})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()
