# Benchmarks (Google Benchmark), built with the host build but never run by ctest:
# `make bench` runs them all (tools/bench-run) and prints one table of our figures against
# their peers; each binary also runs alone (build/host/bench_slub). Suites named
# bench/*_ktest.cpp run in the test image under QEMU with instruction counting; each file's
# top comment gives its command.
#
# Every benchmark links an uninstrumented copy of the kernel library: the peers (the host's
# C library, zlib, OpenSSL, the standard containers) are not instrumented, so the ratio
# compares like with like.
find_package(benchmark REQUIRED)

add_library(ombri_kernel_bench STATIC ${kernel_src} ${host_src})
target_include_directories(ombri_kernel_bench PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/arch/host/include)
target_compile_definitions(ombri_kernel_bench PUBLIC OMBRI_HOST=1)
# The decoder programs compiled from the grammars, as for the kernel library.
add_dependencies(ombri_kernel_bench asn1_grammars)
target_include_directories(ombri_kernel_bench PUBLIC ${OMBRI_ASN1_GENERATED})
# The same libraries as the kernel library: what a benchmark pulls in may reach them.
target_link_libraries(ombri_kernel_bench PUBLIC fdt z lz4 zstd lzo2 ${CMAKE_DL_LIBS})
# Built as a fixed-position program, as the image reaches its own data directly:
# position-independent host code would reach every global of another file (the static
# keys, the memory map's bounds) through a load of its address first.
target_compile_options(ombri_kernel_bench PRIVATE -fno-sanitize=all -fno-pie
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)

# ombri_bench(NAME SOURCES... [LIBS libs...]): bench_NAME from bench/NAME_bench.cpp and
# any further sources, over the uninstrumented library.
function(ombri_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${CMAKE_SOURCE_DIR}/bench/${name}_bench.cpp ${B_SOURCES})
  target_compile_options(bench_${name} PRIVATE -fno-sanitize=all -fno-pie)
  target_link_options(bench_${name} PRIVATE -fno-sanitize=all -no-pie)
  target_link_libraries(bench_${name} PRIVATE ombri_kernel_bench benchmark::benchmark ${B_LIBS} ${CMAKE_DL_LIBS})
endfunction()

# CRC-32 and SHA-256 against zlib and OpenSSL.
ombri_bench(crc_sha LIBS z crypto)
# Persistent RAM zone writes with parity against the same without, and against memcpy.
ombri_bench(ramoops)
# crc32c through the crypto API against the library routine it wraps.
ombri_bench(crypto_crc32c)
# Pages through the "lz4" and "lzo-rle" compressors against liblz4 and liblzo2 called directly.
ombri_bench(crypto_compress LIBS lz4 lzo2)
# vsnprintf against the host C library's snprintf.
ombri_bench(vsprintf)
# skb_segment of a 64 KiB GSO packet against skb_copy of it.
ombri_bench(skb_segment)
# __skb_get_hash of an IPv4 TCP packet against siphash of its 40 key bytes alone.
ombri_bench(flow_hash)
# The XArray and the rbtree against std::unordered_map and std::map.
ombri_bench(trees)
# The page allocator against mmap and malloc.
ombri_bench(page_alloc)
# SLUB's kmalloc against the host's malloc.
ombri_bench(slub)
# Socket buffers against kmalloc of the same size.
ombri_bench(skbuff)
# rhashtable lookups against a fixed-size hashed list.
ombri_bench(rhashtable)
# IPv4 output routes through the rule walk against the fast path.
ombri_bench(ipv4_route LIBS GTest::gtest)
# The routing trie's look-up against a per-length hash search of the same routes.
ombri_bench(fib_trie LIBS GTest::gtest)
# Neighbour look-ups against rhashtable look-ups of the same keys.
ombri_bench(neigh)
# The path walk against the host's stat(2).
ombri_bench(namei)
# RCU's reader pair against the queued rwlock's read pair.
ombri_bench(rcu)
# Cached file reads against the host's read(2), and page-cache look-ups on 1 and 4 threads.
ombri_bench(filemap SOURCES ${CMAKE_SOURCE_DIR}/bench/filemap_bench_host.cpp)
# 4 KiB bio reads through a partition of a memory disk against the host's pread(2), on 1 and 4 threads.
ombri_bench(bio SOURCES ${CMAKE_SOURCE_DIR}/bench/filemap_bench_host.cpp)
# 4 KiB bio reads of a RAM disk against the host's pread(2), on 1 and 4 threads.
ombri_bench(brd SOURCES ${CMAKE_SOURCE_DIR}/bench/filemap_bench_host.cpp)
# A 4 KiB anonymous page written out to a swap area on a memory disk and faulted back
# against the host's pwrite(2) and pread(2) of 4 KiB at random offsets of a file in its tmpfs.
ombri_bench(swap SOURCES ${CMAKE_SOURCE_DIR}/bench/filemap_bench_host.cpp LIBS GTest::gtest)
# zram page writes through its streams with lz4 and zstd against the libraries' compress calls.
ombri_bench(zram LIBS lz4 zstd)
# Journal replay on a RAM disk against debugfs's journal_run of the same image.
ombri_bench(jbd2 LIBS GTest::gtest)
# ext4 on RAM disks: a mount ro,noload of a 2048-group volume against debugfs -c stats, online
# growth of 1 GiB to 16 GiB against resize2fs, 10,000
# small files and a 64 MiB sequential write against the host's calls in /dev/shm and mke2fs -d.
ombri_bench(ext4 SOURCES ${CMAKE_SOURCE_DIR}/bench/ext4_bench_host.cpp LIBS GTest::gtest)
# A cold read of a compressed EROFS file against liblz4's partial decoder over its extents.
ombri_bench(erofs LIBS GTest::gtest)
# A SEEK_DATA/SEEK_HOLE walk through iomap against the host's lseek(2) of a sparse file.
ombri_bench(iomap_seek SOURCES ${CMAKE_SOURCE_DIR}/bench/iomap_seek_bench_host.cpp)
# 4 KiB reads through the multi-queue request path of a one-queue memory driver against the host's pread(2), on 1 and 4 threads.
# 4 KiB reads through the multi-queue request path of a one-queue memory driver, without scheduler and through mq-deadline, kyber and bfq, against the host's pread(2), on 1 and 4 threads.
ombri_bench(blk_mq SOURCES ${CMAKE_SOURCE_DIR}/bench/filemap_bench_host.cpp)
# A lock/unlock pair among 100 owners' locks against the host's fcntl locks.
ombri_bench(locks SOURCES ${CMAKE_SOURCE_DIR}/bench/locks_bench_host.cpp)
# Terminal input through the flip buffers and N_TTY against memcpy.
ombri_bench(tty)
# The random driver's u32 and 4 KiB paths against OpenSSL's RAND_bytes.
ombri_bench(random LIBS crypto)
# find_vma against a linear scan of 10,000 areas.
ombri_bench(find_vma)
# zs_malloc/zs_free against kmalloc/kfree (its set-up borrows the file-system test fixture).
ombri_bench(zsmalloc LIBS GTest::gtest)
# A 4 KiB dma_map_page and unmap, direct against bounced.
ombri_bench(dma_map)
# epoll_wait with one ready pipe of 1,000 and an eventfd round trip against the host's calls.
ombri_bench(eventpoll SOURCES ${CMAKE_SOURCE_DIR}/bench/eventpoll_bench_host.cpp LIBS GTest::gtest)
# 32 cached 4 KiB reads per io_uring_enter against the host's own ring doing the same.
ombri_bench(io_uring SOURCES ${CMAKE_SOURCE_DIR}/bench/io_uring_bench_host.cpp LIBS GTest::gtest)
# A network namespace's life against a UTS namespace's.
ombri_bench(net_namespace)
# A packet through a sock's receive queue against the bare queue operations.
ombri_bench(sock_queue)
# The RTC time library against gmtime_r and timegm.
ombri_bench(rtc_time)
# exportfs_decode_fh of a tmpfs handle 8 directories deep against kern_path of its path.
ombri_bench(exportfs)
# stat and readdir through an overlay of tmpfs layers against the lower tmpfs itself.
ombri_bench(overlay LIBS GTest::gtest)
# Clean file pages reclaimed by a kswapd balancing pass against the allocator freeing as many.
ombri_bench(vmscan)
# Register-map reads and updates on a memory-mapped map against readl and writel.
ombri_bench(regmap)
# A bulk read on an SPMI extended-space map against one-byte extended-long reads.
ombri_bench(regmap_spmi)
# "sha256" and "xts(aes)" through the crypto API against OpenSSL.
ombri_bench(crypto_generic LIBS crypto)
# pkcs1pad(rsa,sha256) verification and the P-256 shared secret against OpenSSL.
ombri_bench(pkey LIBS crypto)
# check_partition of an sgdisk GPT and an sfdisk MS-DOS table against libfdisk reading the same images.
ombri_bench(partitions SOURCES ${CMAKE_SOURCE_DIR}/bench/partitions_bench_host.cpp LIBS fdisk)
add_dependencies(bench_partitions partition_tables)
# vfs_getattr of a cached tmpfs file through the security hooks against the host's fstatat.
ombri_bench(security SOURCES ${CMAKE_SOURCE_DIR}/bench/security_bench_host.cpp)
# 4 KiB from "drbg_nopr_hmac_sha256" against OpenSSL's HMAC-DRBG.
ombri_bench(crypto_rng LIBS crypto)
# gcm(aes) and rfc7539(chacha20,poly1305) through crypto_aead_encrypt against OpenSSL.
ombri_bench(crypto_aead LIBS crypto)
# KEYCTL_SEARCH among 1000 keys three keyrings deep against the host's own keyctl search.
ombri_bench(keys SOURCES ${CMAKE_SOURCE_DIR}/bench/keys_bench_host.cpp)
# bpf_check over the clang corpus against clang-14 compiling the same sources.
ombri_bench(verifier SOURCES ${CMAKE_SOURCE_DIR}/bench/verifier_bench_host.cpp LIBS GTest::gtest)
target_compile_definitions(bench_verifier PRIVATE OMBRI_BENCH_BINARY_DIR="${CMAKE_BINARY_DIR}"
  OMBRI_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(bench_verifier bpf_corpus)
# Runtime-PM references and 0 ms wakeup events against a lock pair on the power lock.
ombri_bench(pm_runtime)
# A domain member's runtime suspend and resume, the domain following, against no domain.
ombri_bench(genpd)
# One sample through the perf record buffer against a memcpy into a plain ring.
ombri_bench(perf_output)
# 1,000,000 hash-map lookups of present keys against a chained table with the same jhash.
ombri_bench(htab)
# security_compute_av of two types with 8 attributes each in a 20,000-rule policy (the
# access vector cache's miss path) against the cache's hit for the same question.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/seombri-policies/seombri_bench_policy.h
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/seombri_policy.py benchheader
    ${CMAKE_BINARY_DIR}/seombri-policies/seombri_bench_policy.h
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/seombri_policy.py
  COMMENT "Writing the SEOmbri benchmark policy")
add_custom_target(seombri_bench_policy DEPENDS ${CMAKE_BINARY_DIR}/seombri-policies/seombri_bench_policy.h)
ombri_bench(seombri_av)
add_dependencies(bench_seombri_av seombri_bench_policy)
target_include_directories(bench_seombri_av PRIVATE ${CMAKE_BINARY_DIR}/seombri-policies)
# A 2-entry buffer through a split and a packed virtqueue against a memcpy of its payload.
ombri_bench(vring)
# btf_parse of a clang blob against one pass of zlib's CRC-32 over the same bytes.
ombri_bench(btf LIBS z)
target_compile_definitions(bench_btf PRIVATE OMBRI_BTF_SEED="${CMAKE_SOURCE_DIR}/fuzz/btf/corpus/calls-nolog")
# The inline-encryption fallback's AES-256-XTS against OpenSSL's EVP AES-256-XTS.
ombri_bench(blk_crypto LIBS crypto)
# fscrypt's file contents, AES-256-XTS in 4 KiB blocks, against OpenSSL's EVP AES-256-XTS.
ombri_bench(fscrypt LIBS crypto)

# Every id of a 10,000-id user quota file through the next-id call against debugfs lq user.
ombri_bench(quota SOURCES ${CMAKE_SOURCE_DIR}/bench/ext4_bench_host.cpp LIBS GTest::gtest)

# nvmem_cell_read of a bit-field cell of the fuse ROM against four byte reads of its model.
ombri_bench(nvmem LIBS GTest::gtest)

# The SHA-256 Merkle tree of a 64 MiB ext4 file through FS_IOC_ENABLE_VERITY against fsverity
# digest of the same file in /dev/shm.
ombri_bench(verity LIBS GTest::gtest)
