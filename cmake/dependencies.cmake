# The libraries the program builds with: Debian's packages on Linux; on Windows the host's
# header-only libraries and the cross-built ones of scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)
if(KIVO_PLATFORM STREQUAL "linux")
  # the file manager's D-Bus call (GIO) in the core; GTK and WebKitGTK in the desktop library only
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
endif()
# On Windows both come from the deps folder that scripts/install-deps.sh builds (cmake/mingw-w64.cmake).
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
if(KIVO_PLATFORM STREQUAL "linux")
  find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
  find_package(nlohmann_json REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(CURL REQUIRED)
  find_package(ZLIB REQUIRED)
else()
  # Boost and nlohmann-json are the host's headers, reached through a folder of their own so that
  # no other host header is. Debian builds Boost.URL's library for Linux only: its compiled part
  # is one translation unit of the Windows build (about a minute to compile, so kept apart).
  find_path(KIVO_HOST_INCLUDE boost/version.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_path(KIVO_HOST_JSON nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT KIVO_HOST_INCLUDE OR NOT KIVO_HOST_JSON)
    message(FATAL_ERROR "Boost and nlohmann-json headers are missing: run scripts/install-deps.sh windows")
  endif()
  set(host_inc ${CMAKE_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${host_inc})
  file(CREATE_LINK ${KIVO_HOST_INCLUDE}/boost ${host_inc}/boost SYMBOLIC)
  file(CREATE_LINK ${KIVO_HOST_JSON}/nlohmann ${host_inc}/nlohmann SYMBOLIC)
  add_library(Boost::headers INTERFACE IMPORTED)
  target_include_directories(Boost::headers SYSTEM INTERFACE ${host_inc})
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_inc})
  add_library(kivo_boost_url STATIC cmake/boost-url.cpp)
  target_link_libraries(kivo_boost_url PUBLIC Boost::headers)
  add_library(Boost::url ALIAS kivo_boost_url)
  # wide-character Windows calls everywhere, the API of Windows 10; one static executable that
  # imports only the system's DLLs
  add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  add_link_options(-static -static-libgcc -static-libstdc++)
  # Programs built for Windows (the tests, the icon tool) run under Wine, in a prefix of its own.
  find_program(KIVO_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  if(KIVO_WINE)
    # The tests' prefix is only ever used inside the test namespace (scripts/run-tests.sh): Wine's
    # server makes the sockets, so a server started outside would put the tests on the real network.
    # scripts/wine-run.sh starts a program again when Wine failed to start it.
    set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-test WINEDEBUG=-all
        bash ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh ${KIVO_WINE})
  endif()
endif()
find_package(Threads REQUIRED)
