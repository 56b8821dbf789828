# Benchmarks (Google Benchmark), built with the host build but never run by ctest: run them
# by hand, e.g. build/host/bench_crc_sha. They link the sanitized kernel library, so read
# their figures as ratios between the two sides, not as absolute speeds.
find_package(benchmark REQUIRED)
add_executable(bench_crc_sha ${CMAKE_SOURCE_DIR}/bench/crc_sha_bench.cpp)
target_link_libraries(bench_crc_sha PRIVATE ombri_kernel benchmark::benchmark z crypto)
