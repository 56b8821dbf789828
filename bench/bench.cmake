# Host benchmarks (Google Benchmark), built with the host build and run by hand:
#   build/host/bench_<name> [--benchmark_filter=...]
# They link the same kernel library as the tests, so they carry its sanitizers; compare
# ratios between runs, not absolute times.
find_package(benchmark REQUIRED)
file(GLOB OMBRI_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
foreach(src ${OMBRI_BENCH_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(bench_${name} ${src})
  target_link_libraries(bench_${name} PRIVATE ombri_kernel benchmark::benchmark)
endforeach()
