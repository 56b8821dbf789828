# Library tests that compare with the real libraries (zlib, LZ4, OpenSSL) or use fixtures
# made by the real tools.
ombri_host_test(lib/tests/crc_test.cpp LIBS z)
list(APPEND OMBRI_CUSTOM_TESTS lib/tests/crc_test.cpp)
ombri_host_test(lib/tests/crypto_lib_test.cpp LIBS crypto)
list(APPEND OMBRI_CUSTOM_TESTS lib/tests/crypto_lib_test.cpp)
ombri_qemu_test(NAME ktest.crc32 ARGS --ktest crc32)
ombri_qemu_test(NAME ktest.decompress ARGS --ktest decompress)
ombri_host_test(lib/tests/asn1_test.cpp LIBS crypto)
list(APPEND OMBRI_CUSTOM_TESTS lib/tests/asn1_test.cpp)
ombri_host_test(lib/tests/oid_registry_test.cpp LIBS crypto)
list(APPEND OMBRI_CUSTOM_TESTS lib/tests/oid_registry_test.cpp)
ombri_qemu_test(NAME ktest.hugeiomap ARGS --ktest hugeiomap)
ombri_qemu_test(NAME ktest.nohugeiomap ARGS --ktest hugeiomap --bootargs nohugeiomap --param ktest.nohugeiomap=1)
