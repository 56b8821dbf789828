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
