# The program from src/, one folder a layer: the core (api, stores, http, desktop, base, platform)
# as one library, the window as a plug-in of its own, the program on top, and the tools.

# Every .cpp of the folders named, without the twins of the other system: a file NAME_linux.cpp or
# NAME_windows.cpp beside a feature, and the folder platform/linux or platform/windows.
function(kivo_sources out)
  set(found "")
  foreach(dir ${ARGN})
    file(GLOB in_dir CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
    list(APPEND found ${in_dir})
  endforeach()
  if(KIVO_PLATFORM STREQUAL "linux")
    list(FILTER found EXCLUDE REGEX "(_windows\\.cpp|/windows/[^/]+\\.cpp)$")
  else()
    list(FILTER found EXCLUDE REGEX "(_linux\\.cpp|/linux/[^/]+\\.cpp)$")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The version, stated once in project(): a header every file reads it from.
configure_file(${CMAKE_SOURCE_DIR}/src/version.h.in ${CMAKE_BINARY_DIR}/generated/version.h @ONLY)

# The core: everything but the window, with no GTK or WebKitGTK in it (see core_links_no_desktop).
# The route table comes along: the tests serve the whole API through it.
kivo_sources(kivo_core_sources api stores http desktop base platform platform/${KIVO_PLATFORM})
add_library(kivocore STATIC ${kivo_core_sources} src/program/routes.cpp src/program/handoff.cpp)
target_include_directories(kivocore PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
# Where releases are downloaded from (make dist publishes for this place). The program reads its
# feed there: "/latest.json" for Windows, "/linux/latest.json" for Linux.
set(KIVO_RELEASE_URL "https://updates.kivo.example" CACHE STRING "Base URL releases are downloaded from")
string(REGEX REPLACE "/+$" "" kivo_release_url "${KIVO_RELEASE_URL}")
if(KIVO_PLATFORM STREQUAL "linux")
  set(kivo_feed ${kivo_release_url}/linux)
else()
  set(kivo_feed ${kivo_release_url})
endif()
set_property(SOURCE src/api/update.cpp APPEND PROPERTY COMPILE_DEFINITIONS "KIVO_UPDATE_FEED=\"${kivo_feed}\"")
target_link_libraries(kivocore PUBLIC Boost::headers Boost::url nlohmann_json::nlohmann_json)
target_link_libraries(kivocore PUBLIC PkgConfig::QRENCODE PkgConfig::PNG)
if(KIVO_PLATFORM STREQUAL "linux")
  # libcurl, GIO and libcrypto are loaded when first used (platform/linux/libload.cpp): only their
  # headers here.
  target_link_libraries(kivocore PUBLIC ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
  target_include_directories(kivocore PRIVATE ${OPENSSL_INCLUDE_DIR})
  target_include_directories(kivocore PRIVATE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
  target_include_directories(kivocore PRIVATE $<TARGET_PROPERTY:PkgConfig::GIO,INTERFACE_INCLUDE_DIRECTORIES>)
else()
  # zlib for libpng (Debian's mingw build), then the system's own libraries
  find_library(KIVO_WIN_ZLIB NAMES libz.a z REQUIRED)
  target_link_libraries(kivocore PUBLIC ${KIVO_WIN_ZLIB} Threads::Threads
    ws2_32 iphlpapi winhttp bcrypt shell32 shlwapi ole32 oleaut32 uuid user32 gdi32 comdlg32 advapi32
    windowscodecs version)
endif()

# The page, the font and the phone app (when web/app/Kivo.apk is there) are assembled into the
# program by src/platform/*/assets.cpp; nothing of them is read from disk at run time.
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/web/font.woff2)
  message(FATAL_ERROR "web/font.woff2 is missing: run scripts/install-deps.sh (make deps), which fetches the font")
endif()
file(GLOB kivo_app CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/app/Kivo.apk)
set(kivo_with_app 0)
if(kivo_app)
  set(kivo_with_app 1)
endif()
set_source_files_properties(src/platform/${KIVO_PLATFORM}/assets.cpp PROPERTIES
  OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/web/index.html;${CMAKE_SOURCE_DIR}/web/font.woff2;${kivo_app}"
  COMPILE_DEFINITIONS "KIVO_WEB_DIR=\"${CMAKE_SOURCE_DIR}/web\";KIVO_WITH_APP=${kivo_with_app}")
set_source_files_properties(src/platform/assets.cpp PROPERTIES COMPILE_DEFINITIONS "KIVO_WITH_APP=${kivo_with_app}")

# The window: the page in a native window, the system clipboard, the native file dialogs and the
# warning dialog, installed into the core by installDesktop() (desktop/hooks.h). On Linux the
# program carries none of it: the module kivo-desktop.so beside the executable is loaded at start
# only when a display is there (desktop/load_linux.cpp), so a headless machine never maps GTK or
# WebKitGTK. The module takes the core's functions from the program that loads it. The tests of
# the window link the same objects into a static library of their own.
kivo_sources(kivo_window_sources window/${KIVO_PLATFORM})
if(KIVO_PLATFORM STREQUAL "linux")
  add_library(kivodesktop_objects OBJECT ${kivo_window_sources})
  set_target_properties(kivodesktop_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # the core's headers and their header-only libraries, without linking the core a second time
  target_include_directories(kivodesktop_objects PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(kivodesktop_objects PUBLIC Boost::headers nlohmann_json::nlohmann_json
                        PkgConfig::GTK PkgConfig::WEBKIT)
  add_library(kivodesktop STATIC $<TARGET_OBJECTS:kivodesktop_objects>)
  target_link_libraries(kivodesktop PUBLIC kivocore PkgConfig::GTK PkgConfig::WEBKIT)
  add_library(kivo-desktop MODULE $<TARGET_OBJECTS:kivodesktop_objects>)
  set_target_properties(kivo-desktop PROPERTIES PREFIX "" OUTPUT_NAME kivo-desktop)
  target_link_libraries(kivo-desktop PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)
else()
  # the web view runtime's lookup is portable, and only the Windows window needs it
  add_library(kivodesktop STATIC ${kivo_window_sources} src/window/webruntime.cpp src/window/placement.cpp)
  target_link_libraries(kivodesktop PUBLIC kivocore)
endif()

# The program: its entry point and start-up (the route table is in the core).
add_executable(kivo src/program/main.cpp src/program/startup.cpp)
if(KIVO_PLATFORM STREQUAL "linux")
  # Every function of the core is in the program and visible to the window module it loads.
  set_target_properties(kivo PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(kivo PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kivocore>" ${CMAKE_DL_LIBS})
  # building the program builds what it needs to show its window
  add_dependencies(kivo kivo-desktop)
else()
  # the core reaches the window through installDesktop (desktop/load_windows.cpp), and the window
  # calls into the core: the two archives are searched again until nothing is left unresolved
  target_link_libraries(kivo PRIVATE "$<LINK_GROUP:RESCAN,kivodesktop,kivocore>")
endif()

# The icon tool draws the program's icon with the program's own code: the Windows icon file of
# the resources (cmake/windows-package.cmake) and the PNG images of the Linux package. A Windows
# build runs it under Wine.
add_executable(kivo-icon EXCLUDE_FROM_ALL src/tools/icontool.cpp)
target_link_libraries(kivo-icon PRIVATE kivocore)
if(KIVO_PLATFORM STREQUAL "windows")
  set(kivo_icon_run env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-build WINEDEBUG=-all ${KIVO_WINE} $<TARGET_FILE:kivo-icon>)
else()
  set(kivo_icon_run $<TARGET_FILE:kivo-icon>)
endif()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/kivo.ico COMMAND ${kivo_icon_run} kivo.ico
                   WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DEPENDS kivo-icon VERBATIM)
add_custom_target(kivo_ico DEPENDS ${CMAKE_BINARY_DIR}/kivo.ico)
