# Tests of the boot image: the header check on the host, and boots under QEMU.
# Host tests of the architecture's portable logic (the image header test reads the built
# image). Files here are not found by the portable glob, so they are registered by name.
foreach(t arch/arm64/tests/image_header_test.cpp arch/arm64/tests/kaslr_seed_test.cpp
    arch/arm64/tests/pgtable_build_test.cpp)
  ombri_host_test(${t})
  list(APPEND OMBRI_CUSTOM_TESTS ${t})
endforeach()

set(banner "Ombri version 5\\.4\\.233-wnxt-perf \\(.*@.*\\) \\(.*\\) #1 SMP PREEMPT .*")
set(booting "Booting Ombri on physical CPU 0x0000000000 \\[0x[0-9a-f]{8}\\]")
ombri_qemu_test(NAME boot.el1 IMAGE Image ARGS --expect ${booting} --expect ${banner})
ombri_qemu_test(NAME boot.el2 IMAGE Image ARGS --el2 --expect ${booting} --expect ${banner})

ombri_qemu_test(NAME ktest.head.el1 ARGS --ktest head --dirty-bss --param ktest.boot_mode=0xe11)
ombri_qemu_test(NAME ktest.head.el2-vhe ARGS --ktest head --el2 --param ktest.boot_mode=0xe12)
ombri_qemu_test(NAME ktest.head.el2-nvhe ARGS --ktest head --el2 --cpu cortex-a57
  --param ktest.boot_mode=0xe12 --param ktest.hyp_stub=1)
# The loader puts the image 1 MiB off the placement it asks for: the kernel runs displaced
# and relocates itself; and 2 MiB further up: same addresses, other physical memory.
ombri_qemu_test(NAME ktest.head.displaced ARGS --ktest head --text-offset 0x180000 --dirty-bss
  --param ktest.displacement=0x100000)
ombri_qemu_test(NAME ktest.head.moved ARGS --ktest head --text-offset 0x280000)
# Address randomisation: an all-ones seed puts the image 2^36 + 0x1FFFE00000 up; "nokaslr"
# or a seed of the wrong size leaves it at its link address.
ombri_qemu_test(NAME ktest.head.kaslr ARGS --ktest head --kaslr-seed 0xffffffffffffffff
  --param ktest.displacement=0x2FFFE00000 --param ktest.kaslr_seed=1)
ombri_qemu_test(NAME ktest.head.kaslr-el2 ARGS --ktest head --el2 --param ktest.boot_mode=0xe12
  --kaslr-seed 0x0123456789abcdef --param ktest.displacement=0x1789a00000 --param ktest.kaslr_seed=1)
ombri_qemu_test(NAME ktest.head.nokaslr ARGS --ktest head --kaslr-seed 0xffffffffffffffff
  --bootargs nokaslr --param ktest.kaslr_seed=1)
ombri_qemu_test(NAME ktest.head.kaslr-short-seed ARGS --ktest head --kaslr-seed 0xffffffff --kaslr-seed-bytes 4)
ombri_qemu_test(NAME ktest.cache ARGS --ktest cache)
ombri_qemu_test(NAME ktest.cache.el2 ARGS --ktest cache --el2)

# Atomics and spinning locks on the boot CPU: with LSE atomics (cortex-a76) and with only
# the exclusive-access instructions (cortex-a57, where the LSE case is skipped).
ombri_qemu_test(NAME ktest.locking ARGS --ktest locking)
ombri_qemu_test(NAME ktest.locking.no-lse ARGS --ktest locking --cpu cortex-a57)
