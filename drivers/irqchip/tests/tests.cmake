ombri_qemu_test(NAME ktest.gic ARGS --ktest gic --expect "GICv3: 224 SPIs implemented")
ombri_qemu_test(NAME ktest.gic.el2 ARGS --ktest gic --el2)

# PPI partitions read from a dtc-built tree with two clusters of four CPUs.
set(gic_fixture_dir ${CMAKE_BINARY_DIR}/of-fixtures)
file(MAKE_DIRECTORY ${gic_fixture_dir})
add_custom_command(OUTPUT ${gic_fixture_dir}/partitions.dtb
  COMMAND dtc -q -I dts -O dtb -o ${gic_fixture_dir}/partitions.dtb ${CMAKE_SOURCE_DIR}/drivers/irqchip/tests/partitions.dts
  DEPENDS ${CMAKE_SOURCE_DIR}/drivers/irqchip/tests/partitions.dts COMMENT "dtc partitions.dts")
add_custom_target(gic_fixtures DEPENDS ${gic_fixture_dir}/partitions.dtb)
ombri_host_test(drivers/irqchip/tests/gicv3_partitions_test.cpp DEPENDS gic_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/irqchip/tests/gicv3_partitions_test.cpp)
