# The libc++ build: nothing of the system's compiled C++ libraries is linked, since Debian builds
# them against libstdc++. Included from the top-level CMakeLists.txt when BRIDGE_LIBCXX is on.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "BRIDGE_LIBCXX needs clang (libc++ is clang's standard library)")
endif()
add_compile_options(-stdlib=libc++)
add_link_options(-stdlib=libc++)

# Headers only; the two compiled parts come from cmake/boost_sources.cpp.
find_package(Boost 1.81 REQUIRED CONFIG)
add_library(bridge_boost_sources STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_sources.cpp)
target_link_libraries(bridge_boost_sources PUBLIC Boost::headers)
add_library(Boost::json ALIAS bridge_boost_sources)
add_library(Boost::url ALIAS bridge_boost_sources)

find_package(fmt REQUIRED)
set(BRIDGE_FMT fmt::fmt-header-only)

if(BRIDGE_TESTS)
  set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
