# The certificate and message parsers and the key type against certificates and signatures
# that python3-cryptography and openssl make at test time, linked with the kernel's own.
ombri_host_test(crypto/asymmetric_keys/tests/asymmetric_test.cpp)
target_compile_definitions(crypto_asymmetric_keys_tests_asymmetric_test PRIVATE OMBRI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
list(APPEND OMBRI_CUSTOM_TESTS crypto/asymmetric_keys/tests/asymmetric_test.cpp)
# The key type from user space (usr/pkey_calls.c as the first program, 4 CPUs): an openssl
# certificate as a key in /proc/keys, keyctl's query, verify and encrypt (the ciphertext
# decrypted by openssl pkeyutl on the host), and a keyring restricted to a CA's keys.
add_test(NAME qemu.pkey_calls COMMAND python3 ${CMAKE_SOURCE_DIR}/crypto/asymmetric_keys/tests/pkey_calls_check.py
  ${CMAKE_SOURCE_DIR} ${OMBRI_IMAGE_DIR} ${CMAKE_BINARY_DIR}/qemu-logs/qemu.pkey_calls.log)
set_tests_properties(qemu.pkey_calls PROPERTIES LABELS qemu TIMEOUT 240)
