# Which files make the kernel. Every .c, .cpp and .S below the portable directories is a
# kernel source of both builds, except what sits in a tests/ folder and what is listed in
# OMBRI_IMAGE_ONLY (code that needs the real processor). The architecture directories
# belong to their own build only.
#
# Tests, found by name:
#   <dir>/tests/*_test.cpp    host unit test (GoogleTest), one executable and ctest entry each
#   <dir>/tests/*_ktest.cpp   in-kernel test suite, linked into the test image only
#   <dir>/tests/tests.cmake   optional: extra rules (fixtures, boot tests) for that folder
set(OMBRI_PORTABLE_DIRS init kernel mm fs io_uring security crypto block lib drivers sound net techpack)

# Portable files that only the image builds (paths relative to the top of the tree).
set(OMBRI_IMAGE_ONLY
  init/main.cpp
  kernel/configs.cpp
  kernel/configs_data.S
  init/initramfs_populate.cpp
  drivers/firmware/psci/psci_suspend.cpp
  fs/binfmt_misc_load.cpp
  fs/exec_image.cpp
  fs/binfmt_elf.cpp
  fs/compat_binfmt_elf.cpp
)
# Architecture files whose logic is portable: the host build compiles and tests them too.
set(OMBRI_ARM64_HOST_TESTED
  arch/arm64/kernel/io.cpp
  arch/arm64/kernel/irq.cpp
  arch/arm64/kernel/kaslr_seed.cpp
  arch/arm64/kernel/mpidr_hash.cpp
  arch/arm64/mm/pgtable_build.cpp
  arch/arm64/mm/context.cpp
  arch/arm64/mm/icache_sync.cpp
  arch/arm64/mm/physmem.cpp
  arch/arm64/kernel/smp.cpp
  arch/arm64/kernel/cpu_logical_map.cpp
  arch/arm64/kernel/insn.cpp
  arch/arm64/kernel/alternative.cpp
  arch/arm64/kernel/module.cpp
  arch/arm64/kernel/module-plts.cpp
  arch/arm64/kernel/cpufeature.cpp
  arch/arm64/kernel/perf_regs.cpp
  arch/arm64/kernel/cpu_errata.cpp
  arch/arm64/kernel/cpuinfo.cpp
  arch/arm64/kernel/ptrauth_keys.cpp
  arch/arm64/kernel/cacheinfo.cpp
  arch/arm64/kernel/fpsimd.cpp
  arch/arm64/kernel/ptrace.cpp
  arch/arm64/kernel/debug-monitors.cpp
  arch/arm64/kernel/probes/decode-insn.cpp
  arch/arm64/kernel/probes/simulate-insn.cpp
  arch/arm64/kernel/probes/uprobes.cpp
  arch/arm64/kernel/hw_breakpoint.cpp
  arch/arm64/kernel/ptrace_regsets.cpp
  arch/arm64/kernel/signal_frame.cpp
  arch/arm64/kernel/signal32_frame.cpp
  arch/arm64/net/bpf_jit_comp.cpp
  arch/arm64/crypto/aes_ce_glue.cpp
  arch/arm64/crypto/aes_cipher_glue.cpp
  arch/arm64/crypto/aes_mac_glue.cpp
  arch/arm64/crypto/aes_modes_glue.cpp
  arch/arm64/crypto/sha1_ce_glue.cpp
  arch/arm64/crypto/sha2_ce_glue.cpp
  arch/arm64/crypto/sha256_glue.cpp
)
# The in-kernel test framework is part of the test image only.
set(OMBRI_KTEST_FRAMEWORK_DIR kernel/ktest)

function(ombri_glob out)
  set(res)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
      ${CMAKE_SOURCE_DIR}/${dir}/*.c ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.S)
    list(APPEND res ${found})
  endforeach()
  set(${out} ${res} PARENT_SCOPE)
endfunction()

ombri_glob(all_portable ${OMBRI_PORTABLE_DIRS})
set(OMBRI_PORTABLE_SOURCES)
set(OMBRI_KTEST_SOURCES)
set(OMBRI_HOST_TESTS)
foreach(f ${all_portable})
  if(f MATCHES "/tests/[^/]*_ktest\\.cpp$")
    list(APPEND OMBRI_KTEST_SOURCES ${f})
  elseif(f MATCHES "/tests/[^/]*_test\\.cpp$")
    list(APPEND OMBRI_HOST_TESTS ${f})
  elseif(f MATCHES "/tests/")
    # helpers and fixtures of tests: pulled in by the tests' own rules
  elseif(f MATCHES "^${OMBRI_KTEST_FRAMEWORK_DIR}/")
    list(APPEND OMBRI_KTEST_SOURCES ${f})
  else()
    list(APPEND OMBRI_PORTABLE_SOURCES ${f})
  endif()
endforeach()

# Benchmarks that run in the kernel under QEMU are suites of the test image too.
file(GLOB bench_ktests CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/bench/*_ktest.cpp)
list(APPEND OMBRI_KTEST_SOURCES ${bench_ktests})

function(ombri_arch_sources arch out_src out_ktest out_tests)
  ombri_glob(found arch/${arch})
  set(src)
  set(kt)
  set(ht)
  foreach(f ${found})
    if(f MATCHES "/tests/[^/]*_ktest\\.cpp$")
      list(APPEND kt ${f})
    elseif(f MATCHES "/tests/[^/]*_test\\.cpp$")
      list(APPEND ht ${f})
    elseif(f MATCHES "/kernel/vdso(32)?/")
      # the vDSO images: user code, built by their own rules
    elseif(NOT f MATCHES "/tests/" AND NOT f MATCHES "\\.lds\\.S$")
      list(APPEND src ${f})
    endif()
  endforeach()
  set(${out_src} ${src} PARENT_SCOPE)
  set(${out_ktest} ${kt} PARENT_SCOPE)
  set(${out_tests} ${ht} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE OMBRI_TEST_CMAKE CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*/tests/tests.cmake
  ${CMAKE_SOURCE_DIR}/*/*/tests/tests.cmake ${CMAKE_SOURCE_DIR}/*/*/*/tests/tests.cmake
  ${CMAKE_SOURCE_DIR}/*/*/*/*/tests/tests.cmake)
list(FILTER OMBRI_TEST_CMAKE EXCLUDE REGEX "/build/")
