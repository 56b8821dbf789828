# Control groups from a user program under QEMU: the boot's pressure message, the
# per-process file around the first mount, groups, listings, refusals, threaded subtrees,
# namespaces and delegation.
foreach(suite cgroup_calls cgroup_calls32)
  ombri_qemu_test(NAME ktest.${suite} ARGS --ktest ${suite} --smp 4
    --expect "cgroup: Disabling pressure control group feature")
endforeach()

# Debian's procps and cgroup-tools run by our first program (usr/cgroup_peer.c) from groups and
# cgroup namespaces: ps reads the group of a process in a/b, "/" inside a namespace made
# there (procps shows a process at the root of every hierarchy as "-", as it shows one in the
# root group) and "/../c" once the outside moved it to a sibling; a mount inside the
# namespace has a/b's files at its root. The cgroup-tools run too; their statuses are shown,
# and cgset and cgget set and read the cpu controller's clamp of a group and cgget a
# CPU set's effective CPUs. cgset puts 32M in a group's memory.max, which cgget reads as
# 33554432; a 64 MiB toucher cgexec runs there dies of SIGKILL and cgget shows oom_kill 1 in
# the group's events; at the end, on a legacy memory hierarchy, a 16M limit reads back as
# 16777216. On a legacy hierarchy of cpuset and freezer the tools make a
# group, confine it to CPUs 2-3 (a program cgexec runs there reads its affinity 0xc), freeze
# it (cgget reads FROZEN), list it, thaw it and delete it. On a legacy hierarchy of cpu and
# cpuacct cgget reads the time a spinner was charged there (at least 0.1 s, in ns), and
# cgset may not change it.
ombri_qemu_run(peer.cgroup-tools Image 180 --initramfs ${cgroup_peer_cpio} --smp 4 --timeout 150
  --expect "cgroup-peer: mount 0"
  --expect "^ *[0-9]+ -\\r?$" --expect "cgroup-peer: ps in the root status 0"
  --expect "^ *[0-9]+ 0::/a/b\\r?$" --expect "cgroup-peer: ps in a/b status 0"
  --expect "^ *[0-9]+ -\\r?$" --expect "cgroup-peer: ps in a namespace status 0"
  --expect "^ *[0-9]+ 0::/\\.\\./c\\r?$" --expect "cgroup-peer: ps moved to a/c status 0"
  --expect "cgroup-peer: inner mount status 0"
  --expect "cgroup-peer: cgset clamp status 0" --expect "^50\\.00\\r?$" --expect "cgroup-peer: cgget clamp status 0"
  --expect "^2-3\\r?$" --expect "cgroup-peer: cgget cpuset status 0"
  --expect "cgroup-peer: cgset memory status 0" --expect "^33554432\\r?$" --expect "cgroup-peer: cgget memory status 0"
  --expect "Memory cgroup out of memory: Killed process [0-9]+ \\(init\\)" --expect "cgroup-peer: cgexec memory status 9"
  --expect "^\\s*oom_kill 1\\r?$" --expect "cgroup-peer: cgget memory events status 0"
  --expect "cgroup-peer: legacy mount 0" --expect "cgroup-peer: legacy cgcreate status 0"
  --expect "cgroup-peer: legacy cgset cpus status 0" --expect "cgroup-peer: legacy cgset mems status 0"
  --expect "cgroup-peer: affinity 0xc" --expect "cgroup-peer: legacy cgexec status 0"
  --expect "cgroup-peer: legacy cgset status 0" --expect "^FROZEN\\r?$" --expect "cgroup-peer: legacy cgget status 0"
  --expect "^cpuset,freezer:/peer\\r?$" --expect "cgroup-peer: legacy lscgroup status 0"
  --expect "cgroup-peer: legacy thaw status 0" --expect "cgroup-peer: legacy cgdelete status 0"
  --expect "cgroup-peer: v1 cpuacct mount 0" --expect "cgroup-peer: v1 spinner status 0"
  --expect "^[1-9][0-9]{8,}\\r?$" --expect "cgroup-peer: v1 cgget usage status 0"
  --expect "cgroup-peer: v1 cgset usage status [1-9]"
  --expect "^[1-9][0-9]{8,}\\r?$" --expect "cgroup-peer: v1 cgget usage again status 0"
  --expect "cgroup-peer: v1 memory mount 0" --expect "cgroup-peer: v1 cgcreate memory status 0"
  --expect "cgroup-peer: v1 cgset memory status 0" --expect "^16777216\\r?$" --expect "cgroup-peer: v1 cgget memory status 0"
  --expect "cgroup-peer: done")

# The default hierarchy's freezer from a program of 16 spinning threads (usr/cgroup_freeze.c).
ombri_qemu_test(NAME ktest.cgroup_freeze ARGS --ktest cgroup_freeze --smp 4)

# A named legacy hierarchy with a release agent from a program (usr/cgroup_legacy.c), the
# agent being usr/cgroup_agent.c.
ombri_qemu_test(NAME ktest.cgroup_legacy ARGS --ktest cgroup_legacy --smp 4)

# CPU sets from a program (usr/cgroup_cpuset.c): a set of CPUs 2-3 holding four spinning
# threads, a partition through CPU hotplug whose domain the debug dump shows as CPUs 2-3,
# the old "cpuset" file system and a legacy hierarchy of cpuset and freezer.
ombri_qemu_test(NAME ktest.cgroup_cpuset ARGS --ktest cgroup_cpuset --smp 4 --param sched_debug --param loglevel=8
  --expect " domain-0: span=2-3 level=")
