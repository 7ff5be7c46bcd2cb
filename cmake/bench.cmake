# What bench/run.sh runs: the program, the chunked-upload client of bench/upload.sh (plain
# sockets, nothing of kivocore) and every bench/*_bench.cpp.
add_custom_target(benchmarks)
add_executable(upclient bench/upclient.cpp)
target_link_libraries(upclient PRIVATE Threads::Threads)
# the start-up probe of bench/start.sh: plain sockets too
add_executable(startprobe bench/startprobe.cpp)
add_dependencies(benchmarks kivo upclient startprobe)
file(GLOB bench_sources CONFIGURE_DEPENDS bench/*_bench.cpp)
if(bench_sources)
  find_package(benchmark REQUIRED)
endif()
foreach(src ${bench_sources})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE kivocore benchmark::benchmark benchmark::benchmark_main)
  add_dependencies(benchmarks ${name})
endforeach()
