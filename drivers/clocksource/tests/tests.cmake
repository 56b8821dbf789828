# The architected timer as the boot finds it under QEMU: the virtual timer at EL1, the
# EL2 timer (physical registers) when the kernel owns EL2.
set(arch_timer_sched "sched_clock: 56 bits at 62MHz, resolution 16ns, wraps every [0-9]+ns")
ombri_qemu_test(NAME boot.arch_timer.el1 IMAGE Image ARGS
  --expect "arch_timer: cp15 timer\\(s\\) running at 62\\.50MHz \\(virt\\)\\."
  --expect "${arch_timer_sched}")
ombri_qemu_test(NAME boot.arch_timer.el2 IMAGE Image ARGS --el2
  --expect "arch_timer: cp15 timer\\(s\\) running at 62\\.50MHz \\(phys\\)\\."
  --expect "${arch_timer_sched}")

# The timers a dtc-built board describes, over the host's GIC and timer register models:
# a per-CPU timer that stops in idle, its counter erratum, and a memory-mapped frame that
# serves as the tick broadcast device.
ombri_dtc_fixture(timer_fixtures drivers/clocksource/tests/timers.dts)
ombri_host_test(drivers/clocksource/tests/arch_timer_tree_test.cpp DEPENDS timer_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/clocksource/tests/arch_timer_tree_test.cpp)

# Memory-mapped timers the probe refuses, from a dtc-built tree over register models.
ombri_dtc_fixture(timer_mem_fixtures drivers/clocksource/tests/timer_mem.dts)
ombri_host_test(drivers/clocksource/tests/arch_timer_mem_probe_test.cpp DEPENDS timer_mem_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/clocksource/tests/arch_timer_mem_probe_test.cpp)
