# The mount suite makes and checks its volumes with the real e2fsprogs tools, seven variants
# and more: minutes on a loaded host.
ombri_host_test(fs/ext4/tests/ext4_mount_test.cpp)
set_tests_properties(fs.ext4.tests.ext4_mount_test PROPERTIES TIMEOUT 900)
list(APPEND OMBRI_CUSTOM_TESTS fs/ext4/tests/ext4_mount_test.cpp)
# The allocator, mapping and superblock suites check every volume with e2fsck and debugfs.
list(APPEND OMBRI_SLOW_HOST_TESTS fs.ext4.tests.ext4_alloc_test fs.ext4.tests.ext4_map_test
  fs.ext4.tests.ext4_super_test)
