# The Linux suite: the structure check, every tests/**/*_test.cpp, the fuzz targets' smoke run,
# the link checks of the core and the program, and the page in headless browsers.
enable_testing()
include(GoogleTest)
find_package(GTest REQUIRED)
include(cmake/testing.cmake)

# The layers, the platform seam and the stores' locks, read from the sources' #include lines.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME structure COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-structure.py
         ${CMAKE_SOURCE_DIR}/src)

pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
# The fixtures, compiled once for every test program.
add_library(kivotest STATIC tests/testutil.cpp tests/testsys_linux.cpp)
kivo_test_optimise(kivotest)
target_include_directories(kivotest PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(kivotest PUBLIC kivocore GTest::gtest GTest::gmock)
# tests hash with the library directly, to check the program's own hashes
target_link_libraries(kivotest PUBLIC OpenSSL::Crypto)

# What a test program needs beyond the fixtures, by its name.
# the window itself, the X clipboard and the native dialogs; the window reads the window from the
# X server, and its start takes the port
set(kivo_test_window_ui_test WINDOW PORT LIBS X11)
set(kivo_test_api_clip_test WINDOW LIBS X11)
set(kivo_test_window_pickdialog_test WINDOW)
# the notification service stands in on a session bus of its own
set(kivo_test_window_notify_test WINDOW LIBS PkgConfig::GIO)
# the web view runtime's lookup is the Windows window's, and portable
set(kivo_test_window_webruntime_test SOURCES ${CMAKE_SOURCE_DIR}/src/window/webruntime.cpp)
# so is the window's placement
set(kivo_test_window_placement_test SOURCES ${CMAKE_SOURCE_DIR}/src/window/placement.cpp)
# every start of the program takes the one fixed port, and its discovery port
set(kivo_test_program_e2e_test PORT)
set(kivo_test_api_discovery_test PORT)
set(kivo_test_api_update_test PORT)
# the file manager stands in on a session bus of its own
set(kivo_test_platform_shell_test LIBS PkgConfig::GIO)
# the desktop entry is started the way the file manager does
set(kivo_test_api_sendto_test LIBS PkgConfig::GIO_UNIX)

file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
list(FILTER test_sources EXCLUDE REGEX "/(node_modules|fuzz|wine|web)/|_windows_test\\.cpp$")
foreach(src ${test_sources})
  kivo_test_name(${src} name)
  kivo_test_program(${src} ${kivo_test_${name}})
endforeach()
# the window's test puts a plug-in of an older version beside the program
kivo_test_source(desktop_stale stale_src)
add_library(kivo-desktop-stale MODULE ${stale_src})
set_target_properties(kivo-desktop-stale PROPERTIES PREFIX "")
add_dependencies(window_ui_test kivo-desktop-stale)
target_compile_definitions(window_ui_test PRIVATE KIVO_STALE_MODULE="$<TARGET_FILE:kivo-desktop-stale>")

# The fuzz targets' smoke run: clang builds them (with the address and undefined-behaviour
# checks) in a folder of their own inside this one, so a later run rebuilds only what changed,
# and each runs for a short, fixed time from its seed corpus.
set(KIVO_SMOKE_SECONDS 5 CACHE STRING "How long each fuzz target runs in the suite (0: not at all)")
find_program(KIVO_CLANGXX clang++)
find_program(KIVO_CLANG clang)
# (the sanitizer suites leave it out: the smoke run has its own checks)
if(KIVO_SMOKE_SECONDS GREATER 0 AND KIVO_CLANGXX AND KIVO_CLANG AND NOT KIVO_SANITIZE)
  include(ExternalProject)
  set(fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
  set(fuzz_bins "")
  foreach(src ${fuzz_sources})
    get_filename_component(name ${src} NAME_WE)
    list(APPEND fuzz_bins ${fuzz_dir}/tests/fuzz/${name})
  endforeach()
  ExternalProject_Add(fuzzers
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${fuzz_dir}
    CMAKE_ARGS -DCMAKE_C_COMPILER=${KIVO_CLANG} -DCMAKE_CXX_COMPILER=${KIVO_CLANGXX}
               -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_FUZZ=ON
    BUILD_BYPRODUCTS ${fuzz_bins}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    EXCLUDE_FROM_ALL OFF)
  foreach(src ${fuzz_sources})
    get_filename_component(name ${src} NAME_WE)
    file(MAKE_DIRECTORY ${fuzz_dir}/smoke-${name})
    add_test(NAME smoke_${name}
      COMMAND ${fuzz_dir}/tests/fuzz/${name} -max_total_time=${KIVO_SMOKE_SECONDS} -timeout=10
              -rss_limit_mb=2048 -print_final_stats=1 ${fuzz_dir}/smoke-${name}
              ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name}
      WORKING_DIRECTORY ${fuzz_dir})
  endforeach()
endif()

# The core must run where no GTK or WebKitGTK is installed: a program of the core alone (the route
# table pulls in every handler) may need none of their libraries.
add_test(NAME core_links_no_desktop
  COMMAND sh -c "! ldd \"$0\" | grep -E 'lib(gtk|gdk|webkit|javascriptcore)'" $<TARGET_FILE:program_routes_test>)
# Nor may the program itself: the window comes as a module it loads only when a display is there.
add_test(NAME program_links_no_desktop
  COMMAND sh -c "! ldd \"$0\" | grep -E 'lib(gtk|gdk|webkit|javascriptcore|X11|wayland)'" $<TARGET_FILE:kivo>)

# The page in a headless browser against the real program (playwright-core from tests/web,
# installed by scripts/install-deps.sh); screenshots land in the build folder.
find_program(NODE_BIN node)
file(GLOB web_tests CONFIGURE_DEPENDS tests/web/*.test.mjs)
foreach(src ${web_tests})
  get_filename_component(name ${src} NAME_WE)
  add_test(NAME web_${name} COMMAND ${NODE_BIN} --test --test-concurrency=1 ${src}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/web)
  set_tests_properties(web_${name} PROPERTIES TIMEOUT 180 RESOURCE_LOCK kivo_port
    ENVIRONMENT "KIVO_BINARY=$<TARGET_FILE:kivo>;KIVO_VERSION=${PROJECT_VERSION};KIVO_SHOTS=${CMAKE_BINARY_DIR};XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-data-home")
endforeach()
