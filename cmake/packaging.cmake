# Installing, and the packages that CPack builds from the same install:
#   cmake --build build --target package      (both; on macOS the .tar.gz alone; on Windows a .zip)
#   cpack --config build/CPackConfig.cmake -G DEB
include(GNUInstallDirs)

if(WIN32)
  # One folder to unzip anywhere: the program and the console launcher with the console's pages,
  # the rehearsal tools, the demo sermon, the README and the Task Scheduler task that starts the
  # bridge at log on.
  install(TARGETS bridge bridge-console RUNTIME DESTINATION .)
  install(TARGETS pro-simulator notes-sink tone RUNTIME DESTINATION tools)
  file(GLOB web_pages ${PROJECT_SOURCE_DIR}/web/*)
  install(FILES ${web_pages} DESTINATION web)
  install(FILES demo/sermon.json DESTINATION demo)
  install(FILES README.md packaging/windows/bridge-task.xml DESTINATION .)
  set(sermon_from_tools ../demo/sermon.json)
else()
  install(TARGETS bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The rehearsal stand-ins for ProPresenter and the notes server go beside the program, where a
  # volunteer finds them by name; the test tone stays off the search path, where `tone` would
  # clash.
  foreach(tool pro-simulator notes-sink)
    if(TARGET ${tool})
      install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
  if(TARGET tone)
    install(TARGETS tone RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/bridge)
  endif()
  install(FILES demo/sermon.json DESTINATION ${CMAKE_INSTALL_DATADIR}/bridge)
  file(RELATIVE_PATH sermon_from_tools ${CMAKE_INSTALL_FULL_BINDIR}
    ${CMAKE_INSTALL_FULL_DATADIR}/bridge/sermon.json)

  # The README and the service example of this system, to copy and edit.
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  if(APPLE)
    install(FILES packaging/local.bridge.plist DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  else()
    install(FILES packaging/bridge.service DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  endif()
endif()

# The simulator shows the demo sermon unless told otherwise, and finds it from where the program
# is, so that it works started from any folder: installed, in share/bridge/ (on Windows in demo/
# beside tools/); in the build tree, at the same place relative to tools/.
if(TARGET pro-simulator)
  target_compile_definitions(pro-simulator PRIVATE SIMULATOR_SERMON="${sermon_from_tools}")
  cmake_path(ABSOLUTE_PATH sermon_from_tools BASE_DIRECTORY ${PROJECT_BINARY_DIR}/tools NORMALIZE
    OUTPUT_VARIABLE sermon_in_build)
  configure_file(demo/sermon.json ${sermon_in_build} COPYONLY)
endif()

set(BRIDGE_PACKAGE_CONTACT "bridge maintainers <bridge@example.org>" CACHE STRING
  "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME bridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${BRIDGE_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "sends ProPresenter's slides and the live sermon audio to a notes server")
set(CPACK_PACKAGE_DESCRIPTION
  "bridge runs on the presentation computer during a service. It follows ProPresenter's current
slide over its network API and sends the sermon's slides, the live sermon audio (captured with
ffmpeg) and the end of the service to the notes server over one WebSocket.")
# The archives are named for the system and the processor they run on, as the releases list them:
# bridge-0.9.0-macos-arm64.tar.gz, bridge-0.9.0-linux-x86_64.tar.gz, bridge-0.9.0-windows-x86_64.zip.
if(CMAKE_OSX_ARCHITECTURES)
  set(package_arch ${CMAKE_OSX_ARCHITECTURES})
else()
  set(package_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-${package_arch})
elseif(APPLE)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME macos-${package_arch})
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_SYSTEM_NAME linux-${package_arch})
endif()
# The build keeps debug information; the packages do not need it.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# dpkg-shlibdeps reads the libraries the programs link (OpenSSL, fmt, Boost.JSON and Boost.URL,
# the C and C++ runtimes) and names their packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Only the microphone needs ffmpeg.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ffmpeg)

include(CPack)

if(BRIDGE_TESTS)
  add_test(NAME Packaging.SystemdUnitVerifies
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/packaging/verify_unit.sh
      ${PROJECT_SOURCE_DIR}/packaging/bridge.service $<TARGET_FILE:bridge>)
  add_test(NAME Packaging.LaunchAgentParses
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/packaging/check_plist.sh
      ${PROJECT_SOURCE_DIR}/packaging/local.bridge.plist)
  set_tests_properties(Packaging.SystemdUnitVerifies Packaging.LaunchAgentParses
    PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
  # A check written in Python, reported as skipped where there is no python3.
  find_package(Python3 COMPONENTS Interpreter)
  function(bridge_python_test name)
    if(Python3_Interpreter_FOUND)
      add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${ARGN})
    else()
      add_test(NAME ${name} COMMAND sh -c "echo 'python3 not found: skipped'; exit 77")
    endif()
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
  endfunction()
  # The program's Info.plist; on macOS also the copy linked into the program.
  set(info_plist_args ${PROJECT_BINARY_DIR}/Info.plist)
  if(APPLE)
    list(APPEND info_plist_args $<TARGET_FILE:bridge>)
  endif()
  bridge_python_test(Packaging.InfoPlist
    ${PROJECT_SOURCE_DIR}/tests/packaging/check_info_plist.py ${info_plist_args})
  bridge_python_test(Packaging.Entitlements
    ${PROJECT_SOURCE_DIR}/tests/packaging/check_entitlements.py
    ${PROJECT_SOURCE_DIR}/packaging/bridge.entitlements)
  bridge_python_test(Packaging.TaskSchedulerTask
    ${PROJECT_SOURCE_DIR}/tests/packaging/check_task.py
    ${PROJECT_SOURCE_DIR}/packaging/windows/bridge-task.xml)
  # What `cmake --install` puts in place, run from another folder: a rehearsal with the installed
  # simulator, notes sink and bridge.
  bridge_python_test(Packaging.InstalledRehearsal
    ${PROJECT_SOURCE_DIR}/tests/packaging/check_install.py ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR})
  if(BRIDGE_SELF_CONTAINED)
    add_test(NAME Packaging.SelfContained
      COMMAND sh ${PROJECT_SOURCE_DIR}/tests/packaging/check_self_contained.sh $<TARGET_FILE:bridge>)
    set_tests_properties(Packaging.SelfContained PROPERTIES TIMEOUT 60)
  endif()
  if(WIN32)
    # The rehearsal tools go into the same .zip, and are copied to other computers the same way.
    foreach(tool pro-simulator notes-sink tone)
      add_test(NAME Packaging.SelfContained.${tool}
        COMMAND sh ${PROJECT_SOURCE_DIR}/tests/packaging/check_self_contained.sh
          $<TARGET_FILE:${tool}>)
      set_tests_properties(Packaging.SelfContained.${tool} PROPERTIES TIMEOUT 60)
    endforeach()
  endif()
endif()
