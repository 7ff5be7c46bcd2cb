# What a Windows build adds to kivo.exe and hands out: the resources (the icon, the version record
# and the manifest) and the zip with the licences of the libraries linked into it.
enable_language(RC)
set_source_files_properties(src/program/kivo_windows.rc PROPERTIES OBJECT_DEPENDS
  "${CMAKE_BINARY_DIR}/kivo.ico;${CMAKE_SOURCE_DIR}/src/program/kivo_windows.manifest;${CMAKE_BINARY_DIR}/generated/version.h")
target_sources(kivo PRIVATE src/program/kivo_windows.rc)
add_dependencies(kivo kivo_ico)
# A window program: a console program gets a console window of its own on a double-click (and
# dies with it when the user closes that), and flashes one at every Send To hand-off. Started from
# a terminal, it writes there through the parent's console (platform/windows/console.cpp).
target_link_options(kivo PRIVATE -mwindows)
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -I ${CMAKE_BINARY_DIR} -I ${CMAKE_BINARY_DIR}/generated -I ${CMAKE_SOURCE_DIR}/src/program")

# What is handed out: Kivo.exe and the licences of the libraries linked into it. qrencode is
# LGPL: its licence and the Debian source package it was built from go with the program, whose
# own sources (this repository) relink it with any other build of the library.
set(zip_stage ${CMAKE_BINARY_DIR}/zip-stage)
set(kivo_zip_file ${CMAKE_BINARY_DIR}/Kivo-${PROJECT_VERSION}-windows.zip)
add_custom_command(OUTPUT ${kivo_zip_file}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${zip_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${zip_stage}/licences
  # stripped; build-win/kivo.exe keeps its symbols, for reading the crash reports' offsets
  COMMAND ${CMAKE_STRIP} -o ${zip_stage}/Kivo.exe $<TARGET_FILE:kivo>
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${KIVO_WIN_DEPS}/licences ${zip_stage}/licences
  # the page's font is in the program too (fetched with it by scripts/install-deps.sh)
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/web/font.LICENSE ${zip_stage}/licences/font-Instrument-Sans.txt
  COMMAND ${CMAKE_COMMAND} -E chdir ${zip_stage} ${CMAKE_COMMAND} -E tar cf ${kivo_zip_file} --format=zip
          Kivo.exe licences
  DEPENDS kivo ${CMAKE_SOURCE_DIR}/web/font.LICENSE VERBATIM)
add_custom_target(kivo_zip DEPENDS ${kivo_zip_file})
