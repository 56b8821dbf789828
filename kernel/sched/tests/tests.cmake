# The scheduler under QEMU: the boot task as swapper/0, two kernel tasks switching, and the
# switch rate between two tasks that wake each other. With --icount one instruction is one
# nanosecond of the clock, so "ns each" reads as instructions per switch.
ombri_qemu_test(NAME ktest.sched ARGS --ktest sched --icount
  --expect "# context switches: [0-9]+ in [0-9]+ ns, [0-9]+ per second, [0-9]+ ns each")
ombri_qemu_test(NAME bench.context-switch ARGS --ktest sched
  --expect "# context switches: [0-9]+ in [0-9]+ ns, [0-9]+ per second, [0-9]+ ns each")
ombri_qemu_test(NAME ktest.sched.a57 ARGS --ktest sched --cpu cortex-a57)
# Completions on the running tick: a timer callback wakes the waiting boot task.
ombri_qemu_test(NAME ktest.completion ARGS --ktest completion --icount)
