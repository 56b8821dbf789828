# Control groups from a user program under QEMU: the boot's pressure message, the
# per-process file around the first mount, groups, listings, refusals, threaded subtrees,
# namespaces and delegation.
foreach(suite cgroup_calls cgroup_calls32)
  ombri_qemu_test(NAME ktest.${suite} ARGS --ktest ${suite} --smp 4
    --expect "cgroup: Disabling pressure control group feature")
endforeach()
