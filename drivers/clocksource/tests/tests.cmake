# The architected timer as the boot finds it under QEMU: the virtual timer at EL1, the
# EL2 timer (physical registers) when the kernel owns EL2.
set(arch_timer_sched "sched_clock: 56 bits at 62MHz, resolution 16ns, wraps every [0-9]+ns")
ombri_qemu_test(NAME boot.arch_timer.el1 IMAGE Image ARGS
  --expect "arch_timer: cp15 timer\\(s\\) running at 62\\.50MHz \\(virt\\)\\."
  --expect "${arch_timer_sched}")
ombri_qemu_test(NAME boot.arch_timer.el2 IMAGE Image ARGS --el2
  --expect "arch_timer: cp15 timer\\(s\\) running at 62\\.50MHz \\(phys\\)\\."
  --expect "${arch_timer_sched}")
