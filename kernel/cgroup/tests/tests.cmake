# Control groups from a user program under QEMU: the boot's pressure message, the
# per-process file around the first mount, groups, listings, refusals, threaded subtrees,
# namespaces and delegation.
ombri_qemu_test(NAME ktest.cgroup_calls ARGS --ktest cgroup_calls --smp 4
  --expect "cgroup: Disabling pressure control group feature")
