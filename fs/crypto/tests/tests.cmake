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
