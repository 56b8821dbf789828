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
# driver's own lines on the console.
ombri_qemu_test(NAME ktest.zram ARGS --ktest zram --smp 4 --cpu cortex-a76
  --expect "zram: Added device: zram0"
  --expect "zram: Cannot change disksize for initialized device"
  --expect "zram: Can't change algorithm for initialized device")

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
