ombri_qemu_test(NAME ktest.irq-params ARGS --ktest irq_params --bootargs "spurious.irqfixup=2 spurious.noirqdebug"
  --param ktest.irqfixup=2 --param ktest.noirqdebug=1)
ombri_qemu_test(NAME ktest.irq-params.default ARGS --ktest irq_params)
# /sys/kernel/irq in the image, entered at EL1 and at EL2: the timer's line reads its chip.
ombri_qemu_test(NAME ktest.irq_sysfs.el1 ARGS --ktest irq_sysfs)
ombri_qemu_test(NAME ktest.irq_sysfs.el2 ARGS --ktest irq_sysfs --el2)
