# Crypto API tests that compare with a real library (zlib's CRC-32).
ombri_host_test(crypto/tests/hash_test.cpp LIBS z)
list(APPEND OMBRI_CUSTOM_TESTS crypto/tests/hash_test.cpp)
# The crypto API on the real machine: /proc/crypto read by a program, one build for four
# CPUs' lookups, and the known answers of every driver.
ombri_qemu_test(NAME ktest.crypto ARGS --ktest crypto --smp 4)
# The generic algorithms against their peers: OpenSSL's libcrypto, and vectors that Python
# peers write at build time (Debian's python3, which has Debian's pycryptodome).
set(crypto_vector_dir ${CMAKE_BINARY_DIR}/crypto-vectors)
add_custom_command(OUTPUT ${crypto_vector_dir}/crypto_peer_vectors.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${crypto_vector_dir}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/crypto/tests/peer_vectors.py ${crypto_vector_dir}/crypto_peer_vectors.h
  DEPENDS ${CMAKE_SOURCE_DIR}/crypto/tests/peer_vectors.py
  COMMENT "Writing the Python peers' vectors")
add_custom_target(crypto_peer_vectors DEPENDS ${crypto_vector_dir}/crypto_peer_vectors.h)
ombri_host_test(crypto/tests/digest_test.cpp LIBS crypto DEPENDS crypto_peer_vectors)
target_include_directories(crypto_tests_digest_test PRIVATE ${crypto_vector_dir})
list(APPEND OMBRI_CUSTOM_TESTS crypto/tests/digest_test.cpp)
ombri_host_test(crypto/tests/cipher_test.cpp LIBS crypto DEPENDS crypto_peer_vectors)
target_include_directories(crypto_tests_cipher_test PRIVATE ${crypto_vector_dir})
list(APPEND OMBRI_CUSTOM_TESTS crypto/tests/cipher_test.cpp)
ombri_host_test(crypto/tests/mode_test.cpp LIBS crypto)
list(APPEND OMBRI_CUSTOM_TESTS crypto/tests/mode_test.cpp)
ombri_host_test(crypto/tests/mac_test.cpp LIBS crypto)
list(APPEND OMBRI_CUSTOM_TESTS crypto/tests/mac_test.cpp)
ombri_host_test(crypto/tests/composite_test.cpp LIBS crypto DEPENDS crypto_peer_vectors)
target_include_directories(crypto_tests_composite_test PRIVATE ${crypto_vector_dir})
list(APPEND OMBRI_CUSTOM_TESTS crypto/tests/composite_test.cpp)
# The compressors against the real tools (Python's zlib, python3-lzo, python3-lz4, the zstd
# program) and liblzo2 itself.
ombri_host_test(crypto/tests/compress_test.cpp LIBS lzo2)
list(APPEND OMBRI_CUSTOM_TESTS crypto/tests/compress_test.cpp)
# The compressors on the real processor: the tools' fixtures restored, pages round-tripped
# from four CPUs at once.
ombri_qemu_test(NAME ktest.crypto_compress ARGS --ktest crypto_compress --smp 4)
# The random-number generators against OpenSSL's HMAC-DRBG and AES-128, and the jitter
# collector against a model, with a fake cycle counter.
ombri_host_test(crypto/tests/rng_test.cpp LIBS crypto)
list(APPEND OMBRI_CUSTOM_TESTS crypto/tests/rng_test.cpp)
# The generators on the real machine: /proc/crypto's nine "stdrng" records, the jitter
# source's verdict on the emulated counter, a megabyte from the default generator.
ombri_qemu_test(NAME ktest.crypto_rng ARGS --ktest crypto_rng --smp 4)
# RSA and its PKCS#1 padding against OpenSSL's tool and libcrypto.
ombri_host_test(crypto/tests/rsa_test.cpp LIBS crypto)
list(APPEND OMBRI_CUSTOM_TESTS crypto/tests/rsa_test.cpp)
# ECDH on P-192 and P-256 against OpenSSL's libcrypto.
ombri_host_test(crypto/tests/ecdh_test.cpp LIBS crypto)
list(APPEND OMBRI_CUSTOM_TESTS crypto/tests/ecdh_test.cpp)
# cryptd and the SIMD wrappers over it, with test skciphers that hold the worker.
ombri_host_test(crypto/tests/cryptd_test.cpp)
list(APPEND OMBRI_CUSTOM_TESTS crypto/tests/cryptd_test.cpp)
