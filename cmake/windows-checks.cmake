# On Linux, every Windows-bound file must keep compiling for Windows: each is checked with the
# mingw-w64 cross compiler (its posix thread model, for the standard thread library). Boost and
# nlohmann-json come from the host's headers, reached through a folder of their own so that no
# other host header is.
find_program(KIVO_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
set(mingw_inc ${CMAKE_BINARY_DIR}/mingw-include)
file(MAKE_DIRECTORY ${mingw_inc})
file(CREATE_LINK ${Boost_INCLUDE_DIRS}/boost ${mingw_inc}/boost SYMBOLIC)
get_target_property(json_inc nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
list(GET json_inc 0 json_inc)
file(CREATE_LINK ${json_inc}/nlohmann ${mingw_inc}/nlohmann SYMBOLIC)
file(GLOB_RECURSE windows_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*_windows.cpp
     ${CMAKE_SOURCE_DIR}/src/*/windows/*.cpp)
# portable files that only the Windows build uses
list(APPEND windows_sources ${CMAKE_SOURCE_DIR}/src/window/webruntime.cpp ${CMAKE_SOURCE_DIR}/src/window/placement.cpp)
foreach(src ${windows_sources})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${src})
  string(REGEX REPLACE "[/.]" "_" name ${rel})
  string(REGEX REPLACE "_cpp$" "" name ${name})
  add_test(NAME mingw_${name}
    COMMAND ${KIVO_MINGW_CXX} -std=c++20 -Wall -Wextra -Werror -fsyntax-only -DUNICODE -D_UNICODE
            -D_WIN32_WINNT=0x0A00 "-DKIVO_WEB_DIR=\"${CMAKE_SOURCE_DIR}/web\"" -DKIVO_WITH_APP=0
            -I ${CMAKE_SOURCE_DIR}/src -I ${CMAKE_BINARY_DIR}/generated -isystem ${mingw_inc} ${src})
endforeach()

# The Windows resources (icon, version record, manifest) must compile too: the icon file is
# drawn by the program's own code at build time.
add_custom_target(kivo_ico_for_checks ALL DEPENDS kivo_ico)
find_program(KIVO_WINDRES NAMES x86_64-w64-mingw32-windres)
add_test(NAME mingw_resources
  COMMAND ${KIVO_WINDRES} -I ${CMAKE_BINARY_DIR} -I ${CMAKE_BINARY_DIR}/generated -I ${CMAKE_SOURCE_DIR}/src/program
          ${CMAKE_SOURCE_DIR}/src/program/kivo_windows.rc -O coff -o ${CMAKE_BINARY_DIR}/kivo_windows_res.o)
