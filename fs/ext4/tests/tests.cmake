# The mount suite makes and checks its volumes with the real e2fsprogs tools, seven variants
# and more: minutes on a loaded host.
ombri_host_test(fs/ext4/tests/ext4_mount_test.cpp)
set_tests_properties(fs.ext4.tests.ext4_mount_test PROPERTIES TIMEOUT 900)
list(APPEND OMBRI_CUSTOM_TESTS fs/ext4/tests/ext4_mount_test.cpp)

# A volume on the host-file disk under QEMU (ext4_qemu_check.py says what each mode checks):
# the four-CPU handles through remount and freeze on two processor models, a cut run
# replayed by the next mount, user programs of both ABIs working on files, seeded user
# workloads cut at chosen points and replayed both by the next boot and by e2fsck -fy (nine
# seeds, three per data mode; --cuts N on request), a boot whose root is an ext4 image of
# the test initramfs tree, a mke2fs -d tree read back, fs-verity sealed, measured,
# rebooted and corrupted on two processor models, an enable cut while its tree is built, and
# a volume grown online by programs of both ABIs while four processes write, and the file
# ioctls of programs of both ABIs.
foreach(mode workload cut calls cuts root tree verity verity-cut grow ioctls)
  set(extra)
  set(limit 600)
  if(mode STREQUAL "cuts")
    set(extra --cuts 9)
    set(limit 1200)
  elseif(mode STREQUAL "verity")
    set(limit 900)
  endif()
  add_test(NAME ktest.ext4.${mode} COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/ext4_qemu_check.py
    ${mode} ${extra} --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run --image ${OMBRI_IMAGE_DIR}/Image-test
    --work ${CMAKE_BINARY_DIR}/ext4-files/${mode} --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.ext4.${mode}.log)
  set_tests_properties(ktest.ext4.${mode} PROPERTIES LABELS qemu TIMEOUT ${limit})
endforeach()
# The longer suite (`make test-long`): 200 cuts in data=ordered, 20 in data=journal and 20 in
# data=writeback,journal_checksum, in runs of 20 seeds that can go side by side.
foreach(run RANGE 0 11)
  if(run LESS 10)
    set(data 0)
    set(name ordered.${run})
  elseif(run EQUAL 10)
    set(data 1)
    set(name journal)
  else()
    set(data 2)
    set(name writeback)
  endif()
  math(EXPR seed "10000 + ${run} * 20")
  add_test(NAME ktest.ext4.cuts-long.${name} COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/ext4_qemu_check.py
    cuts --cuts 20 --seed ${seed} --data ${data} --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run
    --image ${OMBRI_IMAGE_DIR}/Image-test --work ${CMAKE_BINARY_DIR}/ext4-files/cuts-long.${name}
    --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.ext4.cuts-long.${name}.log)
  set_tests_properties(ktest.ext4.cuts-long.${name} PROPERTIES LABELS "qemu;long" TIMEOUT 3600)
endforeach()
# The user programs of both ABIs on the host-file disk (ext4_attr_quota_ktest.cpp), each volume
# held to e2fsck -fn and debugfs afterwards: attributes, ACLs and inline files; quota limits
# and usage; the quota mount refusals; a journalled-quota volume cut mid-run.
foreach(mode xattr quota quota-refusal quota-cut)
  add_test(NAME ktest.ext4.${mode} COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/ext4/tests/ext4_qemu_check.py
    ${mode} --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run --image ${OMBRI_IMAGE_DIR}/Image-test
    --work ${CMAKE_BINARY_DIR}/ext4-files/${mode} --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.ext4.${mode}.log)
  set_tests_properties(ktest.ext4.${mode} PROPERTIES LABELS qemu TIMEOUT 600)
endforeach()
# The allocator, mapping and superblock suites check every volume with e2fsck and debugfs.
list(APPEND OMBRI_SLOW_HOST_TESTS fs.ext4.tests.ext4_alloc_test fs.ext4.tests.ext4_map_test
  fs.ext4.tests.ext4_super_test)

# Files and directories through the VFS on mkfs.ext4 images, held to e2fsck and debugfs.
list(APPEND OMBRI_SLOW_HOST_TESTS fs.ext4.tests.ext4_dir_test fs.ext4.tests.ext4_names_test
  fs.ext4.tests.ext4_file_test fs.ext4.tests.ext4_delalloc_test fs.ext4.tests.ext4_lazyinit_test)

# Attributes and ACLs on mkfs.ext4 and mke2fs -d images labelled by setfattr and setfacl, held
# to getfattr, e2fsck -fn and debugfs.
list(APPEND OMBRI_SLOW_HOST_TESTS fs.ext4.tests.ext4_xattr_test)

# Quota on volumes made by mkfs.ext4 -O quota,project and filled by mke2fs -d, held to debugfs
# lq and e2fsck -fn.
list(APPEND OMBRI_SLOW_HOST_TESTS fs.ext4.tests.ext4_quota_test)

# The trace records of real work, each volume held to debugfs and e2fsck -fn.
list(APPEND OMBRI_SLOW_HOST_TESTS fs.ext4.tests.ext4_trace_test)
# ioctls, fallocate's modes and range shifts, FIEMAP and GETFSMAP on mkfs.ext4 and mke2fs -d
# images, held to a byte model, debugfs dump, ex, bmap and stat, dumpe2fs and e2fsck -fn.
list(APPEND OMBRI_SLOW_HOST_TESTS fs.ext4.tests.ext4_ioctl_test fs.ext4.tests.ext4_migrate_test)
# Online growth on mkfs.ext4 images, held to e2fsck -fn and dumpe2fs of the primary and backups.
list(APPEND OMBRI_SLOW_HOST_TESTS fs.ext4.tests.ext4_resize_test)
# Multi-mount protection on mkfs.ext4 -O mmp volumes, held to debugfs dump_mmp and e2fsck -fn.
list(APPEND OMBRI_SLOW_HOST_TESTS fs.ext4.tests.ext4_mmp_test)
# fs-verity on mkfs.ext4 -O verity volumes: digests held to Debian's fsverity, signatures from
# fsverity sign, storage to debugfs and e2fsck -fn.
list(APPEND OMBRI_SLOW_HOST_TESTS fs.ext4.tests.ext4_verity_test)
