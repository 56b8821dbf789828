# Crypto API tests that compare with a real library (zlib's CRC-32).
ombri_host_test(crypto/tests/hash_test.cpp LIBS z)
list(APPEND OMBRI_CUSTOM_TESTS crypto/tests/hash_test.cpp)
# The crypto API on the real machine: /proc/crypto read by a program, one build for four
# CPUs' lookups, and the known answers of every driver.
ombri_qemu_test(NAME ktest.crypto ARGS --ktest crypto --smp 4)
