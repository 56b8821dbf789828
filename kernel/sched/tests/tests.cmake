# Completions on the running tick: a timer callback wakes the waiting boot task.
ombri_qemu_test(NAME ktest.completion ARGS --ktest completion --icount)
