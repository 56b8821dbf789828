# The name and inode hash tables are sized at boot, early, from memory or the options.
ombri_qemu_test(NAME boot.vfs_hash IMAGE Image ARGS --smp 2 --param dhash_entries=4096 --param ihash_entries=0x800
  --expect "Dentry cache hash table entries: 4096 \\(order: 3, 32768 bytes, linear\\)"
  --expect "Inode-cache hash table entries: 2048 \\(order: 2, 16384 bytes, linear\\)")
ombri_qemu_test(NAME boot.vfs_hash_auto IMAGE Image ARGS --smp 2
  --expect "Dentry cache hash table entries: [0-9]+ \\(order: [0-9]+, [0-9]+ bytes, linear\\)"
  --expect "Inode-cache hash table entries: [0-9]+ \\(order: [0-9]+, [0-9]+ bytes, linear\\)")
# Lock-free lookups on four CPUs while entries move between directories.
ombri_qemu_test(NAME ktest.dcache_rcu ARGS --ktest dcache_rcu --smp 4)
