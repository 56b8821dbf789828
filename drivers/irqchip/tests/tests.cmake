ombri_qemu_test(NAME ktest.gic ARGS --ktest gic --expect "GICv3: 224 SPIs implemented")
ombri_qemu_test(NAME ktest.gic.el2 ARGS --ktest gic --el2)

# PPI partitions read from a dtc-built tree with two clusters of four CPUs.
ombri_dtc_fixture(gic_fixtures drivers/irqchip/tests/partitions.dts)
ombri_host_test(drivers/irqchip/tests/gicv3_partitions_test.cpp DEPENDS gic_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/irqchip/tests/gicv3_partitions_test.cpp)

# The GICv2 of gic-version=2 (with its GICv2m frame), at EL1 and at EL2 in split mode.
ombri_qemu_test(NAME ktest.gicv2 ARGS --ktest gicv2 --smp 4 --gic-version 2
	--expect "GICv2m: range\\[mem 0x08020000-0x08020fff\\], SPI\\[80:143\\]" --reject "split EOI")
ombri_qemu_test(NAME ktest.gicv2.el2 ARGS --ktest gicv2 --smp 4 --gic-version 2 --el2
	--expect "GIC: Using split EOI/Deactivate mode" --expect "GICv2m: range\\[mem 0x08020000-0x08020fff\\], SPI\\[80:143\\]")

# A GIC-400 with a GICv2m frame, read from a dtc-built tree.
ombri_dtc_fixture(gicv2_fixtures drivers/irqchip/tests/gicv2.dts)
ombri_host_test(drivers/irqchip/tests/gicv2_test.cpp DEPENDS gicv2_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/irqchip/tests/gicv2_test.cpp)

# The PDC on the GICv3 model, read from a dtc-built tree.
ombri_dtc_fixture(pdc_fixtures drivers/irqchip/tests/pdc.dts)
ombri_host_test(drivers/irqchip/tests/pdc_test.cpp DEPENDS pdc_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/irqchip/tests/pdc_test.cpp)
# Eight CPUs, every CPU interface the GICv2 has.
ombri_qemu_test(NAME ktest.gicv2.smp8 ARGS --ktest gicv2 --smp 8 --gic-version 2 --el2)
