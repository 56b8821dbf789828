# Completions on the running tick: a timer callback wakes a task sleeping on one.
ombri_qemu_test(NAME ktest.completion ARGS --ktest completion --icount)
