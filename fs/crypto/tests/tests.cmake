# Policies, contexts and no-key names on volumes made by mkfs.ext4 -O encrypt, held to
# debugfs and e2fsck -fn.
list(APPEND OMBRI_SLOW_HOST_TESTS fs.crypto.tests.fscrypt_policy_test)
