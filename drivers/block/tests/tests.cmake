# The RAM disks of start-up: the default sixteen of 8 MiB, then the size from the old boot
# option in hexadecimal and in octal, and max_part raised to a power of two, to 1, and held
# at 256 with its message.
ombri_qemu_test(NAME ktest.brd ARGS --ktest brd --smp 4 --expect "brd: module loaded")
ombri_qemu_test(NAME ktest.brd.size_hex_max_part_3 ARGS --ktest brd --smp 4 --cpu cortex-a76
  --param ramdisk_size=0x4000 --param brd.max_part=3 --param ktest.brd_kb=16384 --param ktest.brd_minors=4)
ombri_qemu_test(NAME ktest.brd.size_octal_max_part_0 ARGS --ktest brd --smp 4 --cpu cortex-a76
  --param ramdisk_size=010 --param brd.max_part=0 --param ktest.brd_kb=8 --param ktest.brd_minors=1)
ombri_qemu_test(NAME ktest.brd.max_part_1000 ARGS --ktest brd --smp 4 --cpu cortex-a76
  --param brd.max_part=1000 --param brd.rd_nr=3 --param ktest.brd_nr=3 --param ktest.brd_minors=256
  --expect "brd: max_part can't be larger than 256, reset max_part = 256\\.")

# The host-file disk against the host's files: the host makes each file, the run serves it
# as hostdisk0.. and the host checks the file afterwards (hostdisk_check.py says what).
foreach(mode rw blocks edges)
  add_test(NAME ktest.hostdisk.${mode} COMMAND python3 ${CMAKE_SOURCE_DIR}/drivers/block/tests/hostdisk_check.py
    ${mode} --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run --image ${OMBRI_IMAGE_DIR}/Image-test
    --work ${CMAKE_BINARY_DIR}/hostdisk-files --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.hostdisk.${mode}.log)
  set_tests_properties(ktest.hostdisk.${mode} PROPERTIES LABELS qemu TIMEOUT 300)
endforeach()

# zram through its sysfs files: the messages of the refused configuration changes are the
# driver's own lines on the console. With num_devices 0 start-up makes none.
ombri_qemu_test(NAME ktest.zram ARGS --ktest zram --smp 4 --cpu cortex-a76
  --expect "zram: Added device: zram0"
  --expect "zram: Cannot change disksize for initialized device"
  --expect "zram: Can't change algorithm for initialized device")
ombri_qemu_test(NAME ktest.zram.no_devices ARGS --ktest zram --smp 4 --cpu cortex-a76
  --param zram.num_devices=0 --param ktest.zram_devices=0)

# Loop devices: the ioctls from a user program of both ABIs and the kernel's own checks;
# max_part 5 gives 8 minors per device (and reads back 7); 300 stops start-up.
ombri_qemu_test(NAME ktest.loop ARGS --ktest loop --smp 4 --cpu cortex-a76 --expect "loop: module loaded"
  --expect "attempt to access beyond end of device")
ombri_qemu_test(NAME ktest.loop.max_part_5 ARGS --ktest loop --smp 4 --cpu cortex-a76
  --param loop.max_part=5 --param ktest.loop_max_part=7)
ombri_qemu_test(NAME ktest.loop.max_part_300 ARGS --ktest loop_refused --smp 4 --cpu cortex-a76
  --param loop.max_part=300 --reject "loop: module loaded")

# zram and the loop devices against real peers (block_peer_check.py says what).
foreach(mode zram loop ramdisk)
  add_test(NAME ktest.block_peer.${mode} COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/drivers/block/tests/block_peer_check.py
    ${mode} --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run --image ${OMBRI_IMAGE_DIR}/Image-test
    --work ${CMAKE_BINARY_DIR}/hostdisk-files --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.block_peer.${mode}.log)
  set_tests_properties(ktest.block_peer.${mode} PROPERTIES LABELS qemu TIMEOUT 300)
endforeach()

# The old initrd path at boot: a gzip'd ext2 image made by mke2fs, given as the initrd, is
# no archive and is loaded into the RAM disk (the ext4 driver mounts it, under the name
# "ext2": the older names are tried first). With root=/dev/ram0 it becomes the root
# (which has no program to run); with another root the RAM disk is the first root for the
# handover, and the real one (an empty RAM disk) then fails to mount.
set(ramdisk_fixture_dir ${CMAKE_BINARY_DIR}/ramdisk-fixtures)
set(ramdisk_ext2_gz ${ramdisk_fixture_dir}/ext2.gz)
add_custom_command(OUTPUT ${ramdisk_ext2_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ramdisk_fixture_dir}
  COMMAND sh -c "rm -f ext2 && truncate -s 1M ext2 && mke2fs -q -F -t ext2 -b 1024 ext2 && gzip -n -9 -c ext2 > ext2.gz && rm ext2"
  WORKING_DIRECTORY ${ramdisk_fixture_dir}
  COMMENT "Making the RAM-disk image" VERBATIM)
add_custom_target(ramdisk_fixtures ALL DEPENDS ${ramdisk_ext2_gz})
ombri_qemu_test(NAME boot.initrd_ram0 IMAGE Image ARGS --smp 4 --allow-panic --initramfs ${ramdisk_ext2_gz}
  --param root=/dev/ram0
  --expect "rootfs image is not initramfs"
  --expect "RAMDISK: gzip image found at block 0"
  --expect "VFS: Mounted root \\(ext2 filesystem\\) readonly on device 1:0"
  --expect "Kernel panic - not syncing: No working init found")
ombri_qemu_test(NAME boot.initrd_handover IMAGE Image ARGS --smp 4 --allow-panic --initramfs ${ramdisk_ext2_gz}
  --param root=/dev/ram1
  --expect "RAMDISK: gzip image found at block 0"
  --expect "VFS: Mounted root \\(ext2 filesystem\\) on device 1:0"
  --expect "Kernel panic - not syncing: VFS: Unable to mount root fs on")
