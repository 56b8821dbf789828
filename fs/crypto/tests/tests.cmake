# Policies, contexts and no-key names on volumes made by mkfs.ext4 -O encrypt, held to
# debugfs and e2fsck -fn.
list(APPEND OMBRI_SLOW_HOST_TESTS fs.crypto.tests.fscrypt_policy_test)
# The volume's keyring, its identifiers held to OpenSSL's HKDF-SHA512.
ombri_host_test(fs/crypto/tests/fscrypt_keyring_test.cpp LIBS crypto)
list(APPEND OMBRI_CUSTOM_TESTS fs/crypto/tests/fscrypt_keyring_test.cpp)
list(APPEND OMBRI_SLOW_HOST_TESTS fs.crypto.tests.fscrypt_keyring_test)
# Names, IVs and HKDF without a volume, the subkeys held to OpenSSL's HKDF-SHA512.
ombri_host_test(fs/crypto/tests/fscrypt_names_test.cpp LIBS crypto)
list(APPEND OMBRI_CUSTOM_TESTS fs/crypto/tests/fscrypt_names_test.cpp)
# Encrypted contents and symbolic links, the blocks held to python3-cryptography.
ombri_host_test(fs/crypto/tests/fscrypt_contents_test.cpp LIBS crypto)
list(APPEND OMBRI_CUSTOM_TESTS fs/crypto/tests/fscrypt_contents_test.cpp)
list(APPEND OMBRI_SLOW_HOST_TESTS fs.crypto.tests.fscrypt_contents_test)
# Inline encryption over a model engine, the keys it holds held to OpenSSL's HKDF-SHA512.
ombri_host_test(fs/crypto/tests/fscrypt_inline_test.cpp LIBS crypto)
list(APPEND OMBRI_CUSTOM_TESTS fs/crypto/tests/fscrypt_inline_test.cpp)
list(APPEND OMBRI_SLOW_HOST_TESTS fs.crypto.tests.fscrypt_inline_test)
# usr/fscrypt_calls of both ABIs under QEMU on an encrypt volume of the host-file disk, two
# processor models, each volume held to e2fsck -fn and debugfs.
add_test(NAME ktest.fscrypt.calls COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/crypto/tests/fscrypt_qemu_check.py
  --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run --image ${OMBRI_IMAGE_DIR}/Image-test
  --work ${CMAKE_BINARY_DIR}/fscrypt-files --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.fscrypt.calls.log)
set_tests_properties(ktest.fscrypt.calls PROPERTIES LABELS qemu TIMEOUT 600)
