# Completions on the running tick: a timer callback wakes a task sleeping on one.
ombri_qemu_test(NAME ktest.completion ARGS --ktest completion --icount)
# Real-time tasks on four real CPUs: spread and pull, and the budget that leaves ordinary
# tasks their share, with its report; deadline admission and runtime. Spinners on several
# CPUs need the CPUs to run at once: no instruction counting.
ombri_qemu_test(NAME ktest.rt_budget ARGS --ktest rt_budget --smp 4 --timeout 120
  --expect "sched: RT throttling activated for rt_rq [^ ]+ \\(cpu 2\\)"
  --expect "runtime=950000000 period=1000000000")
# The scheduling calls from user programs of both ABIs (usr/sched_calls.c), on four CPUs for
# the affinity case.
ombri_qemu_test(NAME ktest.sched_calls ARGS --ktest sched_calls --smp 4)
# Switches between two tasks of one CPU that wake each other, FIFO and ordinary pairs.
ombri_qemu_test(NAME bench.sched-switch-classes ARGS --ktest sched_switch_bench --smp 2 --icount
  --expect "sched switch bench: [1-9][0-9]* instructions per switch between FIFO tasks, [1-9][0-9]* between ordinary ones")
# Scheduling domains at boot from the machine's topology: QEMU's cpu-map describes one
# package, so one cache-sharing level spans the CPUs with a group per CPU and the level
# above adds nothing; CPUs set apart from the domains get none, and a bad relax level is
# reported. A CPU whose capacity went partly to real-time or interrupt work shows it.
ombri_qemu_test(NAME boot.sched_domains IMAGE Image ARGS --smp 4 --param sched_debug --param loglevel=8
  --expect "CPU0 attaching sched-domain\\(s\\):"
  --expect " domain-0: span=0-3 level=MC"
  --expect "  groups: 0:\\{ span=0( cap=[0-9]+)? \\}, 1:\\{ span=1( cap=[0-9]+)? \\}, 2:\\{ span=2( cap=[0-9]+)? \\}, 3:\\{ span=3( cap=[0-9]+)? \\}"
  --expect "CPU1 attaching sched-domain\\(s\\):"
  --expect "  groups: 1:\\{ span=1( cap=[0-9]+)? \\}, 2:\\{ span=2( cap=[0-9]+)? \\}, 3:\\{ span=3( cap=[0-9]+)? \\}, 0:\\{ span=0( cap=[0-9]+)? \\}"
  --reject "level=DIE")
ombri_qemu_test(NAME boot.sched_domains.smp8 IMAGE Image ARGS --smp 8 --param sched_debug --param loglevel=8
  --expect " domain-0: span=0-7 level=MC"
  --expect "  groups: 0:\\{ span=0( cap=[0-9]+)? \\}, 1:\\{ span=1( cap=[0-9]+)? \\}, 2:\\{ span=2( cap=[0-9]+)? \\}, 3:\\{ span=3( cap=[0-9]+)? \\}, 4:\\{ span=4( cap=[0-9]+)? \\}, 5:\\{ span=5( cap=[0-9]+)? \\}, 6:\\{ span=6( cap=[0-9]+)? \\}, 7:\\{ span=7( cap=[0-9]+)? \\}"
  --reject "level=DIE")
ombri_qemu_test(NAME boot.sched_domains.isolcpus IMAGE Image ARGS --smp 4 --param sched_debug --param loglevel=8
  --param isolcpus=2-3 --param relax_domain_level=x
  --expect "Unable to set relax_domain_level"
  --expect "CPU0 attaching sched-domain\\(s\\):"
  --expect " domain-0: span=0-1 level=MC"
  --reject "CPU2 attaching sched-domain")
# The first task runs on the CPUs left for housekeeping, which alone have domains.
ombri_qemu_test(NAME ktest.sched_isolation ARGS --ktest sched_isolation --smp 4 --param isolcpus=2-3
  --param ktest.sched_init_cpus=0x3)
# The boot loader's two clusters of four: a cluster level below one spanning both, each of
# its groups a cluster; with the second cluster at half the first's capacity its CPUs and
# its group show the smaller figures.
ombri_qemu_test(NAME boot.sched_domains.clusters IMAGE Image ARGS --smp 8 --cpu-clusters 2
  --param sched_debug --param loglevel=8
  --expect " domain-0: span=0-3 level=MC"
  --expect "  domain-1: span=0-7 level=DIE"
  --expect "   groups: 0:\\{ span=0-3( cap=[0-9]+)? \\}, 4:\\{ span=4-7( cap=[0-9]+)? \\}"
  --expect " domain-0: span=4-7 level=MC"
  --expect "   groups: 4:\\{ span=4-7( cap=[0-9]+)? \\}, 0:\\{ span=0-3( cap=[0-9]+)? \\}"
  --reject "empty cluster")
ombri_qemu_test(NAME boot.sched_domains.dmips IMAGE Image ARGS --smp 8 --cpu-clusters 2 --cpu-dmips 1024,512
  --param sched_debug --param loglevel=8
  --expect "  domain-1: span=0-7 level=DIE"
  --expect "  groups: 4:\\{ span=4 cap=512 \\}, 5:\\{ span=5 cap=512 \\}, 6:\\{ span=6 cap=512 \\}, 7:\\{ span=7 cap=512 \\}"
  --expect "   groups: 4:\\{ span=4-7 cap=2048 \\}, 0:\\{ span=0-3( cap=[0-9]+)? \\}"
  --reject "empty cluster")
# The same two clusters in the test image: capacities per CPU and the levels' flags.
ombri_qemu_test(NAME ktest.sched_asym ARGS --ktest sched_asym --smp 8 --cpu-clusters 2 --cpu-dmips 1024,512)
# Cross-CPU wake-ups pinned against placed, and the balance walk due against not due.
ombri_qemu_test(NAME bench.sched-balance ARGS --ktest sched_balance_bench --smp 4 --icount
  --expect "sched balance bench: [1-9][0-9]* instructions per round trip pinned, [1-9][0-9]* placed"
  --expect "sched balance bench: [0-9]+ instructions per balance walk with none due, [1-9][0-9]* with every domain due")
# Fair spinners started on one CPU spread two per CPU; a tickless idle CPU pulls from a busy
# one. Spinners on several CPUs need the CPUs to run at once: no instruction counting.
ombri_qemu_test(NAME ktest.balance ARGS --ktest balance --smp 4)
# The debug files read on the real machine of four CPUs.
ombri_qemu_test(NAME ktest.sched_debug ARGS --ktest sched_debug --smp 4)
# The cpu controller and "cpu.stat" from a user program (usr/cpu_cgroup.c): the files below a
# group that enables it, two one-second spinners adding up in their parent, the debug listing
# of the spinner's group, a removal keeping the parent's time, and refused clamp texts.
ombri_qemu_test(NAME ktest.cpu_cgroup ARGS --ktest cpu_cgroup --smp 4 --timeout 120)
# The cpu and cpuacct controllers on a legacy "cgroup" mount from a user program
# (usr/cpuacct_legacy.c): a spinner pinned to CPU 2 charging that CPU alone, user time of a
# spinner (64- and 32-bit), system time of a reader of /dev/zero, "cpuacct.stat" and the
# clamp files.
ombri_qemu_test(NAME ktest.cpuacct_legacy ARGS --ktest cpuacct_legacy --smp 4 --timeout 120)
