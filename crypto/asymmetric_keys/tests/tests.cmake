# The certificate and message parsers and the key type against certificates and signatures
# that python3-cryptography and openssl make at test time, linked with the kernel's own.
ombri_host_test(crypto/asymmetric_keys/tests/asymmetric_test.cpp)
target_compile_definitions(crypto_asymmetric_keys_tests_asymmetric_test PRIVATE OMBRI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
list(APPEND OMBRI_CUSTOM_TESTS crypto/asymmetric_keys/tests/asymmetric_test.cpp)
