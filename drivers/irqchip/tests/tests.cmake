ombri_qemu_test(NAME ktest.gic ARGS --ktest gic --expect "GICv3: 224 SPIs implemented")
ombri_qemu_test(NAME ktest.gic.el2 ARGS --ktest gic --el2)
