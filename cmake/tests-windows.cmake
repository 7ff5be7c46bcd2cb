# The Windows suite: the unit tests built as .exe and kivo.exe itself, run under Wine inside the
# test namespace of scripts/run-tests.sh, which keeps one Wine server running for them; and the
# Linux build's end-to-end, beacon and browser tests against kivo.exe.
# The unit tests that build for Windows, run as .exe under Wine (CMAKE_CROSSCOMPILING_EMULATOR)
# inside the test namespace of scripts/run-tests.sh, which keeps one Wine server running for
# them; and kivo.exe itself against the HTTP API.
enable_testing()
include(GoogleTest)
find_package(GTest REQUIRED CONFIG)
include(cmake/testing.cmake)
add_library(kivotest STATIC tests/testutil.cpp tests/testsys_windows.cpp)
kivo_test_optimise(kivotest)
target_include_directories(kivotest PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(kivotest PUBLIC kivocore GTest::gtest GTest::gmock)
set(windows_tests api/clipsecret api/wlan api/download api/feed api/firewall api/list_answer api/nets api/netsh api/pairing api/paths
    api/picked api/quit api/settings api/speed api/status api/upload api/upload_faults api/wifilink api/zip base/icon
    base/jsonfile base/names base/pagebuffer desktop/hooks http/dates http/http http/idleset http/jsonbody http/mime http/origin http/ranges
    http/reply platform/addrtext platform/console platform/crashtext platform/fetch platform/files platform/fspath platform/machine platform/redirect
    platform/relpath platform/seam_windows platform/shellverb platform/sockets platform/textstyle platform/utf8
    platform/watch platform/wintext program/handoff program/routes stores/identity stores/phones stores/records stores/upjournal
    stores/settings window/placement)
# A case that cannot hold here (POSIX modes, links, FIFOs, Linux programs, ...) asks the test
# twins (tests/testsys.h) and skips itself, saying why.
foreach(name ${windows_tests})
  kivo_test_source(${name}_test src)
  kivo_test_program(${src})
endforeach()

# What Windows reads from kivo.exe before running it: the window subsystem, the manifest and the
# version record, read from the built file.
find_program(KIVO_PYTHON python3 REQUIRED)
add_test(NAME wine_exeform COMMAND ${KIVO_PYTHON} ${CMAKE_SOURCE_DIR}/tests/wine/exeform.py
         $<TARGET_FILE:kivo> ${CMAKE_OBJDUMP} ${PROJECT_VERSION})

# The Linux build's end-to-end, beacon and browser tests, run against kivo.exe: KIVO_BINARY names a
# wrapper that starts it under Wine as the Linux program is started (tests/wine/kivo-wine.sh), and
# suite.sh fails a run that leaves a kivo.exe behind. They share the one fixed port, and a Wine
# prefix of their own (wine-suites), whose server suite.sh ends after each (tests/wine/server.sh).
set(KIVO_HOST_BUILD ${CMAKE_SOURCE_DIR}/build CACHE PATH
    "The Linux build folder whose end-to-end and browser tests run against kivo.exe")
set(wine_suite_env
  "KIVO_BINARY=${CMAKE_SOURCE_DIR}/tests/wine/kivo-wine.sh" "KIVO_EXE=$<TARGET_FILE:kivo>" "KIVO_WINE=${KIVO_WINE}"
  "KIVO_PROGRAM_DRIVE=Z:" "KIVO_VERSION=${PROJECT_VERSION}" "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-suites" "WINEDEBUG=-all")
set(wine_suite sh ${CMAKE_SOURCE_DIR}/tests/wine/suite.sh)
# kivo.exe itself through its HTTP API, as a phone uses it
find_program(KIVO_CURL curl REQUIRED)
find_program(KIVO_BASH bash REQUIRED)
add_test(NAME wine_program COMMAND ${wine_suite} ${KIVO_BASH} ${CMAKE_SOURCE_DIR}/tests/wine/program.sh
         $<TARGET_FILE:kivo> ${KIVO_WINE})
set_tests_properties(wine_program PROPERTIES TIMEOUT 180 RESOURCE_LOCK kivo_port ENVIRONMENT "${wine_suite_env}")
# an update whose new program will not start puts the old one back and keeps serving
add_test(NAME wine_rollback COMMAND ${wine_suite} ${KIVO_BASH} ${CMAKE_SOURCE_DIR}/tests/wine/rollback.sh
         $<TARGET_FILE:kivo> ${KIVO_WINE} ${kivo_feed})
set_tests_properties(wine_rollback PROPERTIES TIMEOUT 180 RESOURCE_LOCK kivo_port ENVIRONMENT "${wine_suite_env}")
# Explorer's menu entry: COM starts kivo.exe for the verb's drop target, the probe drops a
# selection on it as Explorer does (desktop_probe below)
find_program(KIVO_SH sh REQUIRED)
add_test(NAME wine_verb COMMAND ${wine_suite} ${KIVO_SH} ${CMAKE_SOURCE_DIR}/tests/wine/verb.sh
         $<TARGET_FILE:kivo> $<TARGET_FILE:desktop_probe> ${KIVO_WINE})
set_tests_properties(wine_verb PROPERTIES TIMEOUT 180 RESOURCE_LOCK kivo_port ENVIRONMENT "${wine_suite_env}")
# A case that cannot hold under Wine asks programOnWindows() (KIVO_PROGRAM_DRIVE below) and skips
# itself, saying why.
add_test(NAME wine_e2e COMMAND ${wine_suite} ${KIVO_HOST_BUILD}/program_e2e_test)
add_test(NAME wine_discovery
         COMMAND ${wine_suite} ${KIVO_HOST_BUILD}/api_discovery_test "--gtest_filter=discoveryRunTest.theProgram*")
set_tests_properties(wine_e2e wine_discovery PROPERTIES TIMEOUT 600 RESOURCE_LOCK kivo_port
  ENVIRONMENT "${wine_suite_env}")
# The page in chromium as a phone and as the laptop; the suites of the Linux desktop (WebKitGTK)
# do not apply.
find_program(NODE_BIN node)
foreach(name phone laptop resume)
  add_test(NAME wine_web_${name}
           COMMAND ${wine_suite} ${NODE_BIN} --test --test-concurrency=1 ${CMAKE_SOURCE_DIR}/tests/web/${name}.test.mjs
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/web)
  set_tests_properties(wine_web_${name} PROPERTIES TIMEOUT 300 RESOURCE_LOCK kivo_port
    ENVIRONMENT "${wine_suite_env};KIVO_SHOTS=${CMAKE_BINARY_DIR}/wine-web")
endforeach()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/wine-web)
# The desktop files under Wine and Xvfb (tests/wine/desktop.sh): a probe drives them one action
# a start, and a stand-in copied as powershell.exe and netsh.exe (Wine has only silent stubs of
# both) records how it was started and answers as the test prepared it. Screenshots land in
# wine-desktop.
add_executable(desktop_probe tests/wine/desktop_probe.cpp)
target_link_libraries(desktop_probe PRIVATE "$<LINK_GROUP:RESCAN,kivodesktop,kivocore>")
add_executable(standin tests/wine/standin.cpp)
target_link_libraries(standin PRIVATE kivocore)
target_link_options(desktop_probe PRIVATE -municode)
target_link_options(standin PRIVATE -municode)
add_test(NAME wine_desktop COMMAND sh ${CMAKE_SOURCE_DIR}/tests/wine/desktop.sh ${CMAKE_BINARY_DIR})
set_tests_properties(wine_desktop PROPERTIES TIMEOUT 300 RESOURCE_LOCK kivo_port
  ENVIRONMENT "KIVO_WINE=${KIVO_WINE}")
