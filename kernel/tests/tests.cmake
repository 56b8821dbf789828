# Deferred work under QEMU: items queued from the timer interrupt and the tick's softirq run
# in a worker's task context.
ombri_qemu_test(NAME ktest.workqueue ARGS --ktest workqueue)

# Softirqs, tasklets and irq work on the real timer interrupt, instruction-counted.
ombri_qemu_test(NAME ktest.softirq ARGS --ktest softirq --icount)
# The per-CPU thread cases time a death report against the virtual clock: run alone, so a
# loaded machine cannot starve the threads they wait for.
ombri_host_test(kernel/tests/smpboot_test.cpp)
list(APPEND OMBRI_CUSTOM_TESTS kernel/tests/smpboot_test.cpp)
set_tests_properties(kernel.tests.smpboot_test PROPERTIES RUN_SERIAL TRUE)
