ombri_qemu_test(NAME ktest.irq-params ARGS --ktest irq_params --bootargs "spurious.irqfixup=2 spurious.noirqdebug"
  --param ktest.irqfixup=2 --param ktest.noirqdebug=1)
ombri_qemu_test(NAME ktest.irq-params.default ARGS --ktest irq_params)
# /sys/kernel/irq in the image, entered at EL1 and at EL2: the timer's line reads its chip.
ombri_qemu_test(NAME ktest.irq_sysfs.el1 ARGS --ktest irq_sysfs)
ombri_qemu_test(NAME ktest.irq_sysfs.el2 ARGS --ktest irq_sysfs --el2)

# Interrupts across CPU hotplug on both controllers: a line bound to CPU 2 moves (and says
# so), a managed one sleeps silently until CPU 2 returns.
foreach(gic 2 3)
  ombri_qemu_test(NAME ktest.irq-hotplug.gicv${gic} TIMEOUT 240 ARGS --ktest irq_hotplug --smp 4 --gic-version ${gic}
    --timeout 200 --expect "IRQ [0-9]+: no longer affine to CPU2")
endforeach()
