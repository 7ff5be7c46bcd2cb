# Cross-building for 64-bit Windows with Debian's mingw-w64 compiler. Its posix thread model is the
# one whose standard library has std::thread, std::mutex and std::jthread; the win32 model has none.
#
# The libraries Debian does not ship for Windows (libpng, qrencode, GoogleTest) are built by
# scripts/install-deps.sh into KIVO_WIN_DEPS, by default the folder deps inside the build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-ar)
set(CMAKE_RANLIB ${triple}-ranlib)
set(CMAKE_STRIP ${triple}-strip)

if(NOT KIVO_WIN_DEPS)
  set(KIVO_WIN_DEPS "${CMAKE_BINARY_DIR}/deps")
endif()
set(KIVO_WIN_DEPS "${KIVO_WIN_DEPS}" CACHE PATH "Where the Windows builds of libpng, qrencode and GoogleTest are")
# the checks CMake compiles in folders of their own read this file again
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIVO_WIN_DEPS)

# Headers and libraries come from the compiler's own folder and the deps prefix, never the host's;
# programs (python, node, the host's tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${KIVO_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the deps prefix's .pc files and the compiler's own (zlib), whose paths are absolute
set(ENV{PKG_CONFIG_LIBDIR} "${KIVO_WIN_DEPS}/lib/pkgconfig:/usr/${triple}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Tests built as .exe run under Wine, in a prefix of their own inside the build folder.
find_program(KIVO_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KIVO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIVO_WINE})
endif()
