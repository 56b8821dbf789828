# Crypto API tests that compare with a real library (zlib's CRC-32).
ombri_host_test(crypto/tests/hash_test.cpp LIBS z)
list(APPEND OMBRI_CUSTOM_TESTS crypto/tests/hash_test.cpp)
# The crypto API on the real machine: /proc/crypto read by a program, one build for four
# CPUs' lookups, and the known answers of every driver.
ombri_qemu_test(NAME ktest.crypto ARGS --ktest crypto --smp 4)
# The compressors against the real tools (Python's zlib, python3-lzo, python3-lz4, the zstd
# program) and liblzo2 itself.
ombri_host_test(crypto/tests/compress_test.cpp LIBS lzo2)
list(APPEND OMBRI_CUSTOM_TESTS crypto/tests/compress_test.cpp)
# The compressors on the real processor: the tools' fixtures restored, pages round-tripped
# from four CPUs at once.
ombri_qemu_test(NAME ktest.crypto_compress ARGS --ktest crypto_compress --smp 4)
