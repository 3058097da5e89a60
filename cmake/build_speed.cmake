# Build time, taken where it is spent: the debug information, the optimisation and the links of
# the code that only tests (the test programs, the stand-ins, the test helpers, the benchmarks).
# The program and the tools keep the build type's flags, except in the sanitizer and clang/libc++
# presets, which build only to test and carry line tables throughout (CMakePresets.json).
# Included from CMakeLists.txt; bridge_target_options calls bridge_test_build for each target that
# only tests or measures.

# g++'s variable tracking (the precise places of variables in optimised code) takes a third of
# the time of the Beast units; without it the debug information stays whole, and a debugger shows
# some more variables of optimised code as optimised out.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<CONFIG:RelWithDebInfo,Debug>:-fno-var-tracking-assignments>)
endif()

# mold links a test program in a fraction of ld.bfd's time; each one carries the debug
# information of the whole program. It links no Windows programs.
if(NOT APPLE AND NOT WIN32)
  find_program(BRIDGE_MOLD mold)
  if(BRIDGE_MOLD)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=mold BRIDGE_LINKS_WITH_MOLD)
  endif()
endif()

# bridge_test_build(target [MEASURES]): line tables and function names as debug information (a
# failing test's stack trace and the sanitizers' reports keep their files and lines), -O1 instead
# of -O2 (a fifth less compile time; what the tests exercise is the program's code, built as it
# ships) unless the target MEASURES speed or the build is for Windows, and mold as linker where it
# is installed.
function(bridge_test_build target)
  cmake_parse_arguments(T "MEASURES" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
  # Not in the Windows build: there, with the tests at -O1 and the program at -O2, the WebSocket
  # handshake of the program's own client loops for ever in Beast's header lookup under wine
  # (mingw-w64's g++ 12); at -O2 throughout it does not.
  if(NOT T_MEASURES AND NOT WIN32)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" AND BRIDGE_LINKS_WITH_MOLD)
    target_link_options(${target} PRIVATE -fuse-ld=mold)
  endif()
endfunction()
