# Deferred work under QEMU: items queued from the timer interrupt and the tick's softirq run
# in a worker's task context.
ombri_qemu_test(NAME ktest.workqueue ARGS --ktest workqueue)

# Softirqs, tasklets and irq work on the real timer interrupt, instruction-counted.
ombri_qemu_test(NAME ktest.softirq ARGS --ktest softirq --icount)
