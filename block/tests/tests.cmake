# The block layer on the real machine with four CPUs: two memory disks, their statistics,
# the queue directory and /proc/devices.
ombri_qemu_test(NAME ktest.block ARGS --ktest block --smp 4)
# A root named after a disk with no file system on it: the boot lists the disks it has.
ombri_qemu_test(NAME boot.root_on_disk_without_fs ARGS --smp 4 --allow-panic --param ktest.testdisk=1
  --param root=/dev/tdisk0
  --expect "List of all partitions:"
  --expect "[0-9a-f]{4} +32768 tdisk0  \\(driver\\?\\)"
  --expect "Kernel panic - not syncing: VFS: Unable to mount root fs on")
# The multi-queue engine on four CPUs: data from every CPU, and a CPU taken offline with
# requests on its software queue; once more on a CPU whose tag bitmaps run without LSE atomics.
# A request the driver never completes ends as timed out, with its error line.
ombri_qemu_test(NAME ktest.blk_mq ARGS --ktest blk_mq --smp 4
  --expect "blk_update_request: timeout error, dev mqhang0, sector 8 ")
ombri_qemu_test(NAME ktest.blk_mq.cortex-a57 ARGS --ktest blk_mq --smp 4 --cpu cortex-a57)
# The I/O priority calls from user programs of both ABIs (usr/ioprio_calls.c).
ombri_qemu_test(NAME ktest.ioprio_calls ARGS --ktest ioprio_calls --smp 4)
# Schedulers switched through "scheduler" while four tasks read and write at random.
ombri_qemu_test(NAME ktest.elevator ARGS --ktest elevator --smp 4)
# Inline encryption: the fallback's ciphertexts held to OpenSSL's libcrypto.
ombri_host_test(block/tests/blk_crypto_test.cpp LIBS crypto)
list(APPEND OMBRI_CUSTOM_TESTS block/tests/blk_crypto_test.cpp)
# The fallback on the host-file disk under QEMU against the host's ciphers, and four tasks
# under more keys than it has slots (blk_crypto_peer_check.py says what).
add_test(NAME ktest.blk_crypto_peer COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/block/tests/blk_crypto_peer_check.py
  fallback --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run --image ${OMBRI_IMAGE_DIR}/Image-test
  --work ${CMAKE_BINARY_DIR}/hostdisk-files --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.blk_crypto_peer.log)
set_tests_properties(ktest.blk_crypto_peer PROPERTIES LABELS qemu TIMEOUT 300)
# The I/O controller's "io.stat" from a user program (python3) that reads and writes the
# host-file disk with O_DIRECT from a child group (blkcg_io_stat_peer.py says what).
set(blkcg_peer_disk ${CMAKE_BINARY_DIR}/hostdisk-files/blkcg-io-stat.img)
add_custom_command(OUTPUT ${blkcg_peer_disk}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/hostdisk-files
  COMMAND truncate -s 16M ${blkcg_peer_disk}
  COMMENT "Making the I/O controller peer's host-file disk")
add_custom_target(blkcg_peer_disk ALL DEPENDS ${blkcg_peer_disk})
ombri_python3_test(NAME peer.blkcg_io_stat SCRIPT block/tests/blkcg_io_stat_peer.py IMAGE Image-test
  ARGS --smp 4 --cpu cortex-a76 --host-disk ${blkcg_peer_disk})
# bfq on the host-file disk from a user program (python3): its name in "scheduler", its
# tunables, the weight file of a child cgroup, io.stat through it, and four processes whose
# regions read back whole while one changes groups (bfq_peer.py says what).
set(bfq_peer_disk ${CMAKE_BINARY_DIR}/hostdisk-files/bfq-peer.img)
add_custom_command(OUTPUT ${bfq_peer_disk}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/hostdisk-files
  COMMAND truncate -s 16M ${bfq_peer_disk}
  COMMENT "Making the bfq peer's host-file disk")
add_custom_target(bfq_peer_disk ALL DEPENDS ${bfq_peer_disk})
ombri_python3_test(NAME peer.bfq SCRIPT block/tests/bfq_peer.py IMAGE Image-test
  ARGS --smp 4 --cpu cortex-a76 --host-disk ${bfq_peer_disk})
