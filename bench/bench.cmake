# Benchmarks (Google Benchmark), built with the host build but never run by ctest: run them
# by hand, e.g. build/host/bench_crc_sha. Suites named bench/*_ktest.cpp run in the test image
# under QEMU with instruction counting; each file's top comment gives its command. They link the sanitized kernel library, so read
# their figures as ratios between the two sides, not as absolute speeds.
find_package(benchmark REQUIRED)
add_executable(bench_crc_sha ${CMAKE_SOURCE_DIR}/bench/crc_sha_bench.cpp)
target_link_libraries(bench_crc_sha PRIVATE ombri_kernel benchmark::benchmark z crypto)

# The formatter benchmark compares the kernel's vsnprintf with the host C library's, which
# is not instrumented: it links its own uninstrumented copy of the kernel library, so that
# the ratio compares like with like.
add_library(ombri_kernel_bench STATIC ${kernel_src} ${host_src})
target_include_directories(ombri_kernel_bench PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/arch/host/include)
target_compile_definitions(ombri_kernel_bench PUBLIC OMBRI_HOST=1)
# The same libraries as the kernel library: what a benchmark pulls in may reach them.
target_link_libraries(ombri_kernel_bench PUBLIC fdt z lz4 ${CMAKE_DL_LIBS})
target_compile_options(ombri_kernel_bench PRIVATE -fno-sanitize=all
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
add_executable(bench_vsprintf ${CMAKE_SOURCE_DIR}/bench/vsprintf_bench.cpp)
target_compile_options(bench_vsprintf PRIVATE -fno-sanitize=all)
target_link_options(bench_vsprintf PRIVATE -fno-sanitize=all)
target_link_libraries(bench_vsprintf PRIVATE ombri_kernel_bench benchmark::benchmark ${CMAKE_DL_LIBS})

add_executable(bench_trees ${CMAKE_SOURCE_DIR}/bench/trees_bench.cpp)
target_link_libraries(bench_trees PRIVATE ombri_kernel benchmark::benchmark)

# The page allocator against mmap and malloc: the uninstrumented kernel library, as above.
add_executable(bench_page_alloc ${CMAKE_SOURCE_DIR}/bench/page_alloc_bench.cpp)
target_compile_options(bench_page_alloc PRIVATE -fno-sanitize=all)
target_link_options(bench_page_alloc PRIVATE -fno-sanitize=all)
target_link_libraries(bench_page_alloc PRIVATE ombri_kernel_bench benchmark::benchmark ${CMAKE_DL_LIBS})

# SLUB's kmalloc against the host's malloc: the uninstrumented kernel library, as above.
add_executable(bench_slub ${CMAKE_SOURCE_DIR}/bench/slub_bench.cpp)
target_compile_options(bench_slub PRIVATE -fno-sanitize=all)
target_link_options(bench_slub PRIVATE -fno-sanitize=all)
target_link_libraries(bench_slub PRIVATE ombri_kernel_bench benchmark::benchmark ${CMAKE_DL_LIBS})

# rhashtable lookups against a fixed-size hashed list: the uninstrumented kernel library.
add_executable(bench_rhashtable ${CMAKE_SOURCE_DIR}/bench/rhashtable_bench.cpp)
target_compile_options(bench_rhashtable PRIVATE -fno-sanitize=all)
target_link_options(bench_rhashtable PRIVATE -fno-sanitize=all)
target_link_libraries(bench_rhashtable PRIVATE ombri_kernel_bench benchmark::benchmark ${CMAKE_DL_LIBS})

# The path walk against the host's stat(2): the uninstrumented kernel library, as above.
add_executable(bench_namei ${CMAKE_SOURCE_DIR}/bench/namei_bench.cpp)
target_compile_options(bench_namei PRIVATE -fno-sanitize=all)
target_link_options(bench_namei PRIVATE -fno-sanitize=all)
target_link_libraries(bench_namei PRIVATE ombri_kernel_bench benchmark::benchmark ${CMAKE_DL_LIBS})

# RCU's reader pair against the queued rwlock's read pair: the uninstrumented kernel library.
add_executable(bench_rcu ${CMAKE_SOURCE_DIR}/bench/rcu_bench.cpp)
target_compile_options(bench_rcu PRIVATE -fno-sanitize=all)
target_link_options(bench_rcu PRIVATE -fno-sanitize=all)
target_link_libraries(bench_rcu PRIVATE ombri_kernel_bench benchmark::benchmark ${CMAKE_DL_LIBS})

# Cached file reads against the host's read(2), and page-cache look-ups on 1 and 4
# threads: the uninstrumented kernel library.
add_executable(bench_filemap ${CMAKE_SOURCE_DIR}/bench/filemap_bench.cpp ${CMAKE_SOURCE_DIR}/bench/filemap_bench_host.cpp)
target_compile_options(bench_filemap PRIVATE -fno-sanitize=all)
target_link_options(bench_filemap PRIVATE -fno-sanitize=all)
target_link_libraries(bench_filemap PRIVATE ombri_kernel_bench benchmark::benchmark ${CMAKE_DL_LIBS})

# Terminal input through the flip buffers and N_TTY against memcpy: uninstrumented, as above.
add_executable(bench_tty ${CMAKE_SOURCE_DIR}/bench/tty_bench.cpp)
target_compile_options(bench_tty PRIVATE -fno-sanitize=all)
target_link_options(bench_tty PRIVATE -fno-sanitize=all)
target_link_libraries(bench_tty PRIVATE ombri_kernel_bench benchmark::benchmark ${CMAKE_DL_LIBS})

# The random driver's u32 and 4 KiB paths against OpenSSL's RAND_bytes: uninstrumented, as above.
add_executable(bench_random ${CMAKE_SOURCE_DIR}/bench/random_bench.cpp)
target_compile_options(bench_random PRIVATE -fno-sanitize=all)
target_link_options(bench_random PRIVATE -fno-sanitize=all)
target_link_libraries(bench_random PRIVATE ombri_kernel_bench benchmark::benchmark crypto ${CMAKE_DL_LIBS})
# find_vma against a linear scan of 10,000 areas: the uninstrumented kernel library.
add_executable(bench_find_vma ${CMAKE_SOURCE_DIR}/bench/find_vma_bench.cpp)
target_compile_options(bench_find_vma PRIVATE -fno-sanitize=all)
target_link_options(bench_find_vma PRIVATE -fno-sanitize=all)
target_link_libraries(bench_find_vma PRIVATE ombri_kernel_bench benchmark::benchmark ${CMAKE_DL_LIBS})

# A 4 KiB dma_map_page and unmap, direct against bounced: the uninstrumented kernel library.
add_executable(bench_dma_map ${CMAKE_SOURCE_DIR}/bench/dma_map_bench.cpp)
target_compile_options(bench_dma_map PRIVATE -fno-sanitize=all)
target_link_options(bench_dma_map PRIVATE -fno-sanitize=all)
target_link_libraries(bench_dma_map PRIVATE ombri_kernel_bench benchmark::benchmark ${CMAKE_DL_LIBS})
