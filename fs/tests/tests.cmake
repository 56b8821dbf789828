# The executable formats: scripts and misc rules run usr/exec_probe.c, the loader's
# bad-executable table for both ABIs, and a 32-bit program's start; one CPU, so that the
# page and slab counts the table compares are not moved by another CPU's lists, and again
# on a CPU without hardware PAN.
ombri_qemu_test(NAME ktest.binfmt ARGS --ktest binfmt --smp 1)
ombri_qemu_test(NAME ktest.binfmt.cortex-a57 ARGS --ktest binfmt --smp 1 --cpu cortex-a57)
# Core dumps of crashing usr/ programs, read back and checked.
ombri_qemu_test(NAME ktest.coredump ARGS --ktest coredump --smp 2
  --expect "Pid [0-9]+\\(setid_crash\\) can only dump core to fully qualified path!" --expect "Skipping core dump")
# The name and inode hash tables are sized at boot, early, from memory or the options.
ombri_qemu_test(NAME boot.vfs_hash IMAGE Image ARGS --smp 2 --param dhash_entries=4096 --param ihash_entries=0x800
  --expect "Dentry cache hash table entries: 4096 \\(order: 3, 32768 bytes, linear\\)"
  --expect "Inode-cache hash table entries: 2048 \\(order: 2, 16384 bytes, linear\\)")
ombri_qemu_test(NAME boot.vfs_hash_auto IMAGE Image ARGS --smp 2
  --expect "Dentry cache hash table entries: [0-9]+ \\(order: [0-9]+, [0-9]+ bytes, linear\\)"
  --expect "Inode-cache hash table entries: [0-9]+ \\(order: [0-9]+, [0-9]+ bytes, linear\\)")
# Lock-free lookups on four CPUs while entries move between directories.
ombri_qemu_test(NAME ktest.dcache_rcu ARGS --ktest dcache_rcu --smp 4)
# The mount and mountpoint hash tables: sized from memory, or by the options.
ombri_qemu_test(NAME boot.mount_hash IMAGE Image ARGS --smp 2 --param mhash_entries=1024 --param mphash_entries=512
  --expect "Mount-cache hash table entries: 1024 \\(order: 1, 8192 bytes, linear\\)"
  --expect "Mountpoint-cache hash table entries: 512 \\(order: 0, 4096 bytes, linear\\)")
ombri_qemu_test(NAME boot.mount_hash_auto IMAGE Image ARGS --smp 2
  --expect "Mount-cache hash table entries: [0-9]+ \\(order: [0-9]+, [0-9]+ bytes, linear\\)"
  --expect "Mountpoint-cache hash table entries: [0-9]+ \\(order: [0-9]+, [0-9]+ bytes, linear\\)")
# Program execution: usr/exec_probe.c run through do_execve from a kernel thread, on a CPU
# with hardware PAN and on one without (the user-access window then follows the page-table
# record that exec's address-space switch updates).
ombri_qemu_test(NAME ktest.exec ARGS --ktest exec --smp 2)
ombri_qemu_test(NAME ktest.exec.cortex-a57 ARGS --ktest exec --smp 2 --cpu cortex-a57)
# Instructions of fork+execve+wait against fork+_exit+wait (bench/exec_bench_ktest.cpp).
ombri_qemu_test(NAME bench.exec ARGS --ktest exec_bench --icount
  --expect "# exec: fork\\+execve\\+wait [0-9]+ instructions, fork\\+_exit\\+wait [0-9]+")
# Instructions of openat+close and of a 4 KiB pread against an empty call (bench/vfs_bench_ktest.cpp).
ombri_qemu_test(NAME bench.vfs ARGS --ktest vfs_bench --icount
  --expect "# vfs: openat\\+close [0-9]+ instructions \\([0-9.]+ calls\\), pread 4 KiB [0-9]+ \\([0-9.]+ calls\\), empty call [0-9]+")
# Pipes, splice, tee, sendfile and copy_file_range from user programs of both ABIs.
ombri_qemu_test(NAME ktest.pipe_calls ARGS --ktest pipe_calls)
# Files on a tmpfs mounted through fsopen, fsmount and move_mount, from 64-bit and 32-bit
# programs (usr/vfs_calls.c), on a CPU with hardware PAN and on one without.
ombri_qemu_test(NAME ktest.vfs_calls ARGS --ktest vfs_calls --smp 4)
ombri_qemu_test(NAME ktest.vfs_calls.cortex-a57 ARGS --ktest vfs_calls --smp 4 --cpu cortex-a57)
# fcntl, poll, select, ioctl and getdents from 64-bit and 32-bit programs (usr/fcntl_poll.c).
ombri_qemu_test(NAME ktest.fcntl_poll ARGS --ktest fcntl_poll --smp 2)
# File locks, flock and a lease from 64-bit and 32-bit programs on four CPUs (usr/lock_calls.c).
ombri_qemu_test(NAME ktest.lock_calls ARGS --ktest lock_calls --smp 4)
# The real peer: llvm-readelf reads a core the kernel wrote (tools/core-check).
add_test(NAME ktest.coredump_export COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/core-check
  --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run -- --image ${OMBRI_IMAGE_DIR}/Image-test
  --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.coredump_export.log --ktest coredump_export --smp 2)
set_tests_properties(ktest.coredump_export PROPERTIES LABELS qemu TIMEOUT 120)

# epoll, eventfd, timerfd and signalfd driven by Debian's python3 in the guest.
ombri_python3_test(NAME peer.python3.event_files SCRIPT fs/tests/event_files_peer.py ARGS --smp 4)

# Event files from user programs of both ABIs, on four CPUs, and again without LSE and PAN.
# Each ABI's program makes 400,000 eventfd writes, which an emulated machine on a busy host
# takes its time over.
ombri_qemu_test(NAME ktest.event_calls ARGS --ktest event_calls --smp 4 --timeout 240)
ombri_qemu_test(NAME ktest.event_calls.cortex-a57 ARGS --ktest event_calls --smp 4 --cpu cortex-a57 --timeout 240)

# Asynchronous I/O contexts on the host (aio_test.cpp on four CPUs, aio_8cpu_test.cpp on
# eight for the smaller slot batch) are registered one per file like every host test here;
# in the guest they are part of ktest.event_calls.

# Block-special files on the host-file disks: the host makes the files, the run reads and
# writes them through mknod'ed nodes, the host compares (block_dev_check.py says what).
foreach(mode files kill)
  add_test(NAME ktest.blkdev_files.${mode} COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/tests/block_dev_check.py ${mode}
    --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run --image ${OMBRI_IMAGE_DIR}/Image-test
    --work ${CMAKE_BINARY_DIR}/hostdisk-files --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.blkdev_files.${mode}.log)
  set_tests_properties(ktest.blkdev_files.${mode} PROPERTIES LABELS qemu TIMEOUT 300)
endforeach()
# The file-system helpers from user space, both ABIs (usr/fs_helper_calls.c): a 32-bit tmpfs
# mount with options, FIONREAD and an unknown command, TCGETS against the 64-bit record,
# vm/drop_caches, and 64 MiB of ram0 read through its page cache and dropped.
# The 64-bit run's writes of 1 and 4 log once each; 4 silences every later write, 0 and 5 none.
ombri_qemu_test(NAME ktest.fs_helper_calls ARGS --ktest fs_helper_calls --smp 4 --timeout 120
  --param ramdisk_size=65536
  --expect "fs_helper_calls \\([0-9]+\\): drop_caches: 1$" --expect "fs_helper_calls \\([0-9]+\\): drop_caches: 4$"
  --reject "(?s)drop_caches: 4.*drop_caches:" --reject "drop_caches: [057]")
# The 32-bit ioctl table's terminal commands against Debian python3's termios numbers.
ombri_python3_test(NAME peer.python3.compat_ioctl SCRIPT fs/tests/compat_ioctl_peer.py ARGS --smp 4)
