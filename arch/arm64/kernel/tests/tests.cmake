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
  --expect "# vDSO clock mode 0: clock_gettime [0-9]+ instructions, call 113 [0-9]+")
