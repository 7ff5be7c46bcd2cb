# The release, written into KIVO_DIST_DIR by the target `dist` (make dist): the Debian package,
# the Windows zip with the executable it holds, a copy of the Linux executable, and the feeds the
# programs update from (latest.json for Windows, linux/latest.json for Linux), each file listed
# with its size and SHA-256 under KIVO_RELEASE_URL. packaging/make-dist.sh assembles them; the
# Windows files come from the Windows build folder (make windows).
set(KIVO_DIST_DIR ${CMAKE_SOURCE_DIR}/dist CACHE PATH "Where make dist writes the release")
set(KIVO_WINDOWS_BUILD ${CMAKE_SOURCE_DIR}/build-win CACHE PATH "The Windows build folder the release takes kivo.exe from")
set(KIVO_RELEASE_NOTES "" CACHE STRING "The one line of release notes the feed carries")

add_executable(kivo-release src/tools/releasetool.cpp)
target_link_libraries(kivo-release PRIVATE kivocore)

# The program loads libcurl and GIO only when it first needs them, so nothing in its own
# dependencies names them: this stand-in links both, for dpkg-shlibdeps to find their packages.
add_executable(kivo-loaded-libs EXCLUDE_FROM_ALL packaging/loaded-libs.c)
target_link_options(kivo-loaded-libs PRIVATE "LINKER:--no-as-needed")
target_link_libraries(kivo-loaded-libs PRIVATE CURL::libcurl PkgConfig::GIO)

add_custom_target(dist
  COMMAND ${CMAKE_COMMAND} -E env
          KIVO_VERSION=${PROJECT_VERSION}
          KIVO_RELEASE_URL=${KIVO_RELEASE_URL}
          "KIVO_RELEASE_NOTES=${KIVO_RELEASE_NOTES}"
          KIVO_PROGRAM=$<TARGET_FILE:kivo>
          KIVO_MODULE=$<TARGET_FILE:kivo-desktop>
          KIVO_ICON_TOOL=$<TARGET_FILE:kivo-icon>
          KIVO_RELEASE_TOOL=$<TARGET_FILE:kivo-release>
          KIVO_LOADED_LIBS=$<TARGET_FILE:kivo-loaded-libs>
          KIVO_WINDOWS_BUILD=${KIVO_WINDOWS_BUILD}
          bash ${CMAKE_SOURCE_DIR}/packaging/make-dist.sh ${KIVO_DIST_DIR}
  DEPENDS kivo kivo-desktop kivo-icon kivo-release kivo-loaded-libs
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  VERBATIM)
