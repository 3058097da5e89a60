# Installing, and the .deb and .tar.gz that CPack builds from the same install:
#   cmake --build build --target package      (both; on macOS the .tar.gz alone; on Windows a .zip)
#   cpack --config build/CPackConfig.cmake -G DEB
include(GNUInstallDirs)

if(WIN32)
  # One folder to unzip anywhere: the program and the console launcher with the console's pages,
  # the rehearsal tools, the demo sermon (where pro-simulator looks for it), the README and the
  # Task Scheduler task that starts the bridge at log on.
  install(TARGETS bridge bridge-console RUNTIME DESTINATION .)
  install(TARGETS pro-simulator notes-sink tone RUNTIME DESTINATION tools)
  file(GLOB web_pages ${PROJECT_SOURCE_DIR}/web/*)
  install(FILES ${web_pages} DESTINATION web)
  install(FILES demo/sermon.json DESTINATION demo)
  install(FILES README.md packaging/windows/bridge-task.xml DESTINATION .)
else()
  install(TARGETS bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The rehearsal stand-ins (ProPresenter simulator, notes sink, test tone) go beside the program
  # but off the search path: a church's computer needs them only for a rehearsal, and names such
  # as `tone` would clash on PATH.
  foreach(tool pro-simulator notes-sink tone)
    if(TARGET ${tool})
      install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/bridge)
    endif()
  endforeach()
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES packaging/bridge.service packaging/local.bridge.plist
    packaging/windows/bridge-task.xml demo/sermon.json
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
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
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
elseif(APPLE)
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR DEB TGZ)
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
  # The program's Info.plist; on macOS also the copy linked into the program.
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    set(info_plist_args ${PROJECT_BINARY_DIR}/Info.plist)
    if(APPLE)
      list(APPEND info_plist_args $<TARGET_FILE:bridge>)
    endif()
    add_test(NAME Packaging.InfoPlist
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/packaging/check_info_plist.py
        ${info_plist_args})
  else()
    add_test(NAME Packaging.InfoPlist COMMAND sh -c "echo 'python3 not found: skipped'; exit 77")
  endif()
  set_tests_properties(Packaging.InfoPlist PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
  if(Python3_Interpreter_FOUND)
    add_test(NAME Packaging.TaskSchedulerTask
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/packaging/check_task.py
        ${PROJECT_SOURCE_DIR}/packaging/windows/bridge-task.xml)
    set_tests_properties(Packaging.TaskSchedulerTask PROPERTIES TIMEOUT 60)
  endif()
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
