# Crypto API tests that compare with a real library (zlib's CRC-32).
ombri_host_test(crypto/tests/hash_test.cpp LIBS z)
list(APPEND OMBRI_CUSTOM_TESTS crypto/tests/hash_test.cpp)
