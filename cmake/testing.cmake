# How a test program is made, on both systems: one GoogleTest program a tests/FOLDER/NAME_test.cpp,
# linked with the fixtures (kivotest) and, for the window's own tests, the window.

# The source of a test program: NAME below tests/ ("stores/settings_test", or one that is the
# only one of its name, like "desktop_stale").
function(kivo_test_source name out)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}.cpp)
  list(FILTER found EXCLUDE REGEX "/(node_modules|fuzz|wine|web)/")
  list(LENGTH found n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "tests/**/${name}.cpp: ${n} files found")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The program of a test source: its folder and its name, as tests/api/settings_test.cpp makes
# api_settings_test (the stores have a settings_test too).
function(kivo_test_name src out)
  get_filename_component(name ${src} NAME_WE)
  get_filename_component(dir ${src} DIRECTORY)
  get_filename_component(dir ${dir} NAME)
  set(${out} ${dir}_${name} PARENT_SCOPE)
endfunction()

# The test programs' own code (GoogleTest's macros, the fixtures) is compiled at -Og: it is a third
# of the compile time of -O3, and twice as fast still under the sanitizers, which is what keeps
# the two-core run of CI in its time. The code under test keeps the build's own level.
# At -Og with the sanitizers' instrumentation GCC loses the ranges of the tests' loop counters and
# calls every small snprintf buffer "maybe truncated"; the builds of the program keep the check.
function(kivo_test_optimise target)
  target_compile_options(${target} PRIVATE -Og $<$<BOOL:${KIVO_SANITIZE}>:-Wno-format-truncation>)
endfunction()

# kivo_test_program(SOURCE [WINDOW] [PORT] [LIBS L...] [SOURCES S...])
#   WINDOW   links the window's code (the desktop's own tests)
#   PORT     starts the program, which takes the one fixed port: never two such tests at once
#   LIBS     further libraries; SOURCES, further sources
function(kivo_test_program src)
  cmake_parse_arguments(T "WINDOW;PORT" "" "LIBS;SOURCES" ${ARGN})
  kivo_test_name(${src} name)
  add_executable(${name} ${src} ${T_SOURCES})
  kivo_test_optimise(${name})
  if(KIVO_PLATFORM STREQUAL "windows")
    # the core reaches the window through hooks and the window calls the core: searched again
    target_link_libraries(${name} PRIVATE "$<LINK_GROUP:RESCAN,kivodesktop,kivotest,kivocore>" GTest::gtest_main)
  else()
    target_link_libraries(${name} PRIVATE kivotest GTest::gtest_main ${T_LIBS})
    if(T_WINDOW)
      target_link_libraries(${name} PRIVATE kivodesktop)
    endif()
    add_dependencies(${name} kivo)
  endif()
  target_compile_definitions(${name} PRIVATE KIVO_BINARY="$<TARGET_FILE:kivo>")
  set(props TIMEOUT 300)
  if(KIVO_PLATFORM STREQUAL "linux")
    # a started program registers itself with the file manager: never in the real user's folders
    list(APPEND props ENVIRONMENT "XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-data-home")
  endif()
  if(T_PORT)
    list(APPEND props RESOURCE_LOCK kivo_port)
  endif()
  if(KIVO_PLATFORM STREQUAL "windows")
    # listed when the tests run, inside the namespace and its Wine server, never at build time
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()
