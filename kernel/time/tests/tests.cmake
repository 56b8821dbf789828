# The running tick under QEMU, on the EL1 virtual timer and on the EL2 physical timer; the
# boot switches timekeeping to the counter from its fs-level initcall.
ombri_qemu_test(NAME ktest.tick.el1 ARGS --ktest tick
  --expect "clocksource: Switched to clocksource arch_sys_counter")
ombri_qemu_test(NAME ktest.tick.el2 ARGS --ktest tick --el2
  --expect "clocksource: Switched to clocksource arch_sys_counter")
