# Without the boot loader's seed the pool waits; the test's generator of full quality feeds it
# through the "hwrng" thread. The warning is the early urandom read's.
ombri_qemu_test(NAME ktest.hwrng_boot ARGS --ktest hwrng_boot --no-rng-seed --timeout 90
  --expect "uninitialized urandom read \\(16 bytes read\\)" --expect "random: crng init done")
