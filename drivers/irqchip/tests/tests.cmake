ombri_qemu_test(NAME ktest.gic ARGS --ktest gic --expect "GICv3: 224 SPIs implemented")
ombri_qemu_test(NAME ktest.gic.el2 ARGS --ktest gic --el2)

# PPI partitions read from a dtc-built tree with two clusters of four CPUs.
ombri_dtc_fixture(gic_fixtures drivers/irqchip/tests/partitions.dts)
ombri_host_test(drivers/irqchip/tests/gicv3_partitions_test.cpp DEPENDS gic_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/irqchip/tests/gicv3_partitions_test.cpp)

# The ITS of the virt machine: boot lines, and LPIs through a test MSI domain on it.
ombri_qemu_test(NAME ktest.its ARGS --ktest its --smp 4
	--expect "ITS \\[mem 0x08080000-0x0809ffff\\]"
	--expect "ITS@0x0000000008080000: allocated 8192 Devices"
	--expect "ITS@0x0000000008080000: allocated 8192 Interrupt Collections"
	--expect "GICv3: using LPI property table @"
	--expect "GICv3: CPU0: using allocated LPI pending table @"
	--expect "GICv3: CPU1: using allocated LPI pending table @"
	--expect "GICv3: CPU2: using allocated LPI pending table @"
	--expect "GICv3: CPU3: using allocated LPI pending table @")
ombri_qemu_test(NAME ktest.its.off ARGS --ktest gic --machine-opt its=off
	--expect "ITS: No ITS available, not enabling LPIs")

# The ITS layer over register models of three ITSes with different DeviceID widths.
ombri_dtc_fixture(its_fixtures drivers/irqchip/tests/its.dts)
ombri_host_test(drivers/irqchip/tests/its_test.cpp DEPENDS its_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/irqchip/tests/its_test.cpp)

# GICv4 (virtual LPIs without direct LPIs: the proxy device) at EL2.
ombri_qemu_test(NAME ktest.its_v4 ARGS --ktest its_v4,its --smp 4 --gic-version 4 --el2
	--expect "ITS@0x0000000008080000: Single VMOVP capable"
	--expect "ITS: Allocated DevID ffff as GICv4 proxy device \\(4 slots\\)"
	--expect "ITS: Enabling GICv4 support")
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
