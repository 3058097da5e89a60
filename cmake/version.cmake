# The version shown by `bridge --version` and in the first log line: the project's version plus,
# in a git checkout, the commit it was built from. Included from CMakeLists.txt it adds a target
# that rewrites the generated header on every build (only when its text changes, so a build
# without a new commit recompiles nothing); run with -P it does the writing.
if(CMAKE_SCRIPT_MODE_FILE)
  set(commit "")
  if(GIT)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short HEAD
      OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(commit "")
    else()
      # Tracked files only: untracked ones (a build folder, a .env) do not change the program.
      # --no-optional-locks: a build must not hold the index lock that a commit needs.
      execute_process(COMMAND ${GIT} --no-optional-locks -C ${SOURCE_DIR} status --porcelain
        --untracked-files=no OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND NOT changes STREQUAL "")
        string(APPEND commit "-dirty")
      endif()
    endif()
  endif()
  set(text "// Generated at build time; do not edit.\n#define BRIDGE_VERSION \"${VERSION}\"\n#define BRIDGE_COMMIT \"${commit}\"\n")
  set(old "")
  if(EXISTS ${OUT})
    file(READ ${OUT} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${OUT} "${text}")
  endif()
  return()
endif()

find_package(Git QUIET)
set(BRIDGE_VERSION_HEADER ${PROJECT_BINARY_DIR}/generated/bridge_version.hpp)
add_custom_target(bridge_version
  BYPRODUCTS ${BRIDGE_VERSION_HEADER}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
    -DGIT=${GIT_EXECUTABLE} -DOUT=${BRIDGE_VERSION_HEADER} -P ${CMAKE_CURRENT_LIST_FILE}
  VERBATIM)
target_include_directories(bridge_cmd PRIVATE ${PROJECT_BINARY_DIR}/generated)
add_dependencies(bridge_cmd bridge_version)
