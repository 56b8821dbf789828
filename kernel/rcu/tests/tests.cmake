# RCU's boot set-up on four CPUs: the delays and the tree's shape for the CPUs present,
# and SRCU announced; with leaves of two CPUs, a root over two leaves, as the dump shows.
ombri_qemu_test(NAME boot.rcu IMAGE Image ARGS --smp 4
  --expect "rcu: Preemptible hierarchical RCU implementation\\."
  --expect "rcu: \\tRCU restricting CPUs from NR_CPUS=32 to nr_cpu_ids=4\\."
  --expect "rcu: RCU calculated value of scheduler-enlistment delay is 25 jiffies\\."
  --expect "rcu: Adjusting geometry for rcu_fanout_leaf=16, nr_cpu_ids=4"
  --expect "rcu: Hierarchical SRCU implementation\\.")
ombri_qemu_test(NAME boot.rcu.fanout_leaf IMAGE Image ARGS --smp 4
  --param rcutree.dump_tree=1 --param rcutree.rcu_fanout_leaf=2
  --expect "rcu: Adjusting geometry for rcu_fanout_leaf=2, nr_cpu_ids=4"
  --expect "rcu: rcu_node tree layout dump"
  --expect "rcu:  0:3 \\^0  "
  --expect "rcu:  0:1 \\^0  2:3 \\^1  ")
ombri_qemu_test(NAME ktest.rcu ARGS --smp 4 --ktest rcu)
# With rcutree.sysrq_rcu the 'y' key is registered and dumps the grace-period thread's state.
ombri_qemu_test(NAME ktest.rcu.sysrq ARGS --smp 4 --ktest rcu --param rcutree.sysrq_rcu=1
  --expect "sysrq: Show RCU tree" --expect "rcu: rcu_preempt: wait state: ")
# Scan delays on the boot line: clamped, and the enlistment delay computed once from them.
ombri_qemu_test(NAME boot.rcu.fqs_delays IMAGE Image ARGS --smp 4
  --param rcutree.jiffies_till_first_fqs=300 --param rcutree.jiffies_till_next_fqs=0
  --expect "rcu: RCU calculated value of scheduler-enlistment delay is 252 jiffies\\.")
# The Tasks RCU cases move the virtual clock against the scan thread's real progress: run
# alone, so a loaded machine cannot leave the thread a whole stall period behind the clock.
ombri_host_test(kernel/rcu/tests/tasks_test.cpp)
list(APPEND OMBRI_CUSTOM_TESTS kernel/rcu/tests/tasks_test.cpp)
set_tests_properties(kernel.rcu.tests.tasks_test PROPERTIES RUN_SERIAL TRUE)
# Tree RCU on the real tick, under both geometries (one node; a root over two leaves, where
# requests funnel and reports walk up on real CPUs), with and without LSE atomics.
foreach(cpu cortex-a76 cortex-a57)
  ombri_qemu_test(NAME ktest.rcu_tree.${cpu} ARGS --smp 4 --cpu ${cpu} --ktest rcu_tree)
  ombri_qemu_test(NAME ktest.rcu_tree.fanout_leaf2.${cpu} ARGS --smp 4 --cpu ${cpu}
    --param rcutree.rcu_fanout_leaf=2 --ktest rcu_tree)
endforeach()
# With the RCU softirq switched off the core runs in the per-CPU "rcuc/%u" threads, which
# park and come back with their CPU.
ombri_qemu_test(NAME ktest.rcu_tree.rcuc ARGS --smp 4 --param rcutree.use_softirq=0 --param ktest.rcuc=1 --ktest rcu_tree
  --expect "rcu: \\tRCU_SOFTIRQ processing moved to rcuc kthreads\\.")
# The grace-period and Tasks RCU threads host tests move the virtual clock against.
list(APPEND OMBRI_CUSTOM_TESTS kernel/rcu/tests/tree_test.cpp)
ombri_host_test(kernel/rcu/tests/tree_test.cpp)
set_tests_properties(kernel.rcu.tests.tree_test PROPERTIES RUN_SERIAL TRUE)
# Expedited grace periods on both geometries: a single node, and a root over two leaves
# (the leaves' selections run in parallel and their reports climb to the root).
ombri_qemu_test(NAME ktest.rcu_exp ARGS --smp 4 --ktest rcu_exp)
ombri_qemu_test(NAME ktest.rcu_exp.fanout_leaf ARGS --smp 4 --ktest rcu_exp --param rcutree.rcu_fanout_leaf=2)
# A CPU spinning 8 s with preemption off under a 3 s timeout: one report, by the CPU itself or
# by another, with the stalled CPU's line; never a second one in the same run.
ombri_qemu_test(NAME ktest.rcu_stall ARGS --smp 4 --ktest rcu_stall --param rcupdate.rcu_cpu_stall_timeout=3
  --expect "rcu: INFO: rcu_preempt (self-detected stall on CPU|detected stalls on CPUs/tasks:)"
  --expect "rcu: \\t1-\\.\\.\\.[.0-9!]: \\([0-9]+ (ticks this GP|GPs behind)\\) idle=[0-9a-f]{3}/[0-9]+/0x[0-9a-f]+ softirq=[0-9]+/[0-9]+ fqs=[0-9]+ last_accelerate: [0-9a-f]{4}/[0-9a-f]{4}, Nonlazy posted: [.l][.L][.D]"
  --reject "(self-detected stall on CPU|detected stalls on CPUs/tasks:)[\\s\\S]*(self-detected stall on CPU|detected stalls on CPUs/tasks:)")
# Offloading CPUs 1-3 of 4: groups of two, led by CPUs 1 and 2.
ombri_qemu_test(NAME ktest.rcu_nocb ARGS --smp 4 --ktest rcu_nocb --param rcu_nocbs=1-3
  --expect "rcu: \\tOffload RCU callbacks from CPUs: 1-3\\.")
ombri_qemu_test(NAME boot.rcu.nocbs_bad IMAGE Image ARGS --smp 4 --param rcu_nocbs=foo
  --expect "rcu: rcu_nocbs= bad CPU range, all CPUs set"
  --expect "rcu: \\tOffload RCU callbacks from CPUs: 0-3\\.")
