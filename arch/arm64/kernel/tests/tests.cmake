# The vDSO: the images as llvm-readelf reads them, and the in-kernel suite that runs
# usr/vdso_calls.c in both ABIs.
add_test(NAME vdso.readelf COMMAND python3 ${CMAKE_SOURCE_DIR}/arch/arm64/kernel/vdso/check_readelf.py
  ${OMBRI_IMAGE_DIR}/vdso/vdso.so ${OMBRI_IMAGE_DIR}/vdso/vdso32.so
  ${OMBRI_IMAGE_DIR}/generated/asm/vdso_offsets.h)
set_tests_properties(vdso.readelf PROPERTIES LABELS host)
ombri_qemu_test(NAME ktest.vdso ARGS --ktest vdso --icount
  --expect "vDSO is not a valid ELF object!"
  --expect "ktest: 64-bit vDSO at 0x[0-9a-f]+: 6 symbols, soname and version as built"
  --expect "ktest: 32-bit vDSO at 0x[0-9a-f]+: 10 symbols, soname and version as built")
# Instructions per vDSO clock read against its system call, with the counter and without.
ombri_qemu_test(NAME bench.vdso ARGS --ktest vdso_bench --icount
  --expect "# vDSO counter read: clock_gettime [0-9]+ instructions, call 113 [0-9]+"
  --expect "# vDSO clock mode 0: clock_gettime [0-9]+ instructions, call 113 [0-9]+"
  --expect "# vDSO 64-bit only: 64-bit clock_gettime [0-9]+ instructions, 32-bit clock_gettime [0-9]+, call 263 [0-9]+")
# Kernel break and step hooks and an EL1 watchpoint, on both debug architectures, at EL1 and
# at EL2 (where a kernel breakpoint needs HMC).
foreach(cpu cortex-a57 cortex-a76)
  ombri_qemu_test(NAME ktest.debug.${cpu} ARGS --ktest debug --cpu ${cpu}
    --expect "hw-breakpoint: found 6 breakpoint and 4 watchpoint registers.")
  ombri_qemu_test(NAME ktest.debug.${cpu}.el2 ARGS --ktest debug --cpu ${cpu} --el2
    --expect "hw-breakpoint: found 6 breakpoint and 4 watchpoint registers.")
endforeach()
# Block copies through a device mapping of a no-map reserved region (io_copy_ktest.cpp).
set(io_copy_node /reserved-memory/iomem@6c000000)
set(io_copy_region --param ktest.iomem=0x6c000000
  --dt-node ${io_copy_node} --dt-set "/reserved-memory:#address-cells:2"
  --dt-set "/reserved-memory:#size-cells:2" --dt-set "/reserved-memory:ranges:"
  --dt-set "${io_copy_node}:no-map:" --dt-set "${io_copy_node}:reg:0 0x6c000000 0 0x10000")
ombri_qemu_test(NAME ktest.io_copy ARGS --ktest io_copy --smp 4 ${io_copy_region})
# Instructions of __memcpy_toio against memcpy, and of profile_hits against atomic_add
# (bench/io_profile_bench_ktest.cpp).
ombri_qemu_test(NAME bench.io_profile ARGS --ktest io_profile_bench --smp 4 --icount ${io_copy_region}
  --expect "bench-row\t__memcpy_toio 4 KiB" --expect "bench-row\tprofile_hits on a hot slot")
