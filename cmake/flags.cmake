# Warnings as errors, the sanitizer and fuzz builds, and the hardening of release builds.
add_compile_options(-Wall -Wextra -Werror)
if(KIVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz targets need clang: configure with CXX=clang++ CC=clang")
  endif()
  set(KIVO_TESTS OFF)
  set(KIVO_BENCH OFF)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# The sanitizer builds exist to find faults, not to be fast: at -O1 they still catch what they
# catch at -O3 (the runtime checks are the same), and their compile takes half the time.
if(KIVO_SANITIZE)
  set(CMAKE_CXX_FLAGS_RELEASE "-O1 -DNDEBUG")
  set(CMAKE_C_FLAGS_RELEASE "-O1 -DNDEBUG")
endif()
if(KIVO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # With this instrumentation GCC 12 loses track of what Boost's parser and std::function set and
  # calls it maybe uninitialised; the uninstrumented build keeps the check.
  add_compile_options(-Wno-maybe-uninitialized)
elseif(KIVO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(KIVO_SANITIZE)
  message(FATAL_ERROR "KIVO_SANITIZE must be address or thread")
endif()
# What Debian's packages are built with: checked string and memory calls where the sizes are
# known (needs the optimiser, so not in Debug), and relocations resolved at start and then made
# read-only. The static Windows build has neither the checked calls nor the ELF relocations.
if(NOT WIN32 AND NOT KIVO_FUZZ AND NOT KIVO_SANITIZE)
  add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>
                      -fstack-protector-strong)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
