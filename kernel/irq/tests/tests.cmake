ombri_qemu_test(NAME ktest.irq-params ARGS --ktest irq_params --bootargs "spurious.irqfixup=2 spurious.noirqdebug"
  --param ktest.irqfixup=2 --param ktest.noirqdebug=1)
ombri_qemu_test(NAME ktest.irq-params.default ARGS --ktest irq_params)
