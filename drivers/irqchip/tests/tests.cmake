ombri_qemu_test(NAME ktest.gic ARGS --ktest gic --expect "GICv3: 224 SPIs implemented")
ombri_qemu_test(NAME ktest.gic.el2 ARGS --ktest gic --el2)

# PPI partitions read from a dtc-built tree with two clusters of four CPUs.
ombri_dtc_fixture(gic_fixtures drivers/irqchip/tests/partitions.dts)
ombri_host_test(drivers/irqchip/tests/gicv3_partitions_test.cpp DEPENDS gic_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/irqchip/tests/gicv3_partitions_test.cpp)
