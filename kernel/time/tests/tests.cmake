# The running tick under QEMU, on the EL1 virtual timer and on the EL2 physical timer; the
# boot switches timekeeping to the counter from its fs-level initcall. Instruction counting
# makes the guest's clock its own: a busy host stalls the emulator but not guest time, so the
# figures measured against the counter hold however loaded the build machine is.
ombri_qemu_test(NAME ktest.tick.el1 ARGS --ktest tick --icount
  --expect "clocksource: Switched to clocksource arch_sys_counter")
ombri_qemu_test(NAME ktest.tick.el2 ARGS --ktest tick --el2 --icount
  --expect "clocksource: Switched to clocksource arch_sys_counter")
ombri_qemu_test(NAME ktest.tick.no-evtstrm ARGS --ktest tick --icount
  --param clocksource.arm_arch_timer.evtstrm=0 --param ktest.evtstrm=0)
# Timed sleeps of the test task, woken by the timer interrupt.
ombri_qemu_test(NAME ktest.sleep ARGS --ktest sleep --icount
  --expect "ktest: usleep_range\\(20000, 21000\\) slept [0-9]+ ns")
# The time calls from user space, 64-bit and 32-bit programs (usr/time_calls.c).
ombri_qemu_test(NAME ktest.time_calls ARGS --ktest time_calls --icount
  --expect "ktest: 64-bit program: [0-9]+ monotonic ns over its loop"
  --expect "ktest: 32-bit program: [0-9]+ monotonic ns over its loop")
# What a clock read costs as a system call, in instructions against the empty call.
ombri_qemu_test(NAME bench.time_calls ARGS --ktest time_calls_bench --icount
  --expect "# clock_gettime\\(CLOCK_MONOTONIC\\) system call [0-9]+ instructions, empty system call [0-9]+")
# Sleeps and timers from user space, 64-bit and 32-bit programs (usr/timer_calls.c): the
# null setitimer warns once a boot.
ombri_qemu_test(NAME ktest.timer_calls TIMEOUT 200 ARGS --ktest timer_calls --icount --smp 2 --timeout 180
  --expect "calls setitimer\\(\\) with new_value NULL pointer. Misfeature support will be removed")
