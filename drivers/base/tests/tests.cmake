ombri_dtc_fixture(topology_fixtures drivers/base/tests/topology-qemu.dts drivers/base/tests/topology-biglittle.dts
  drivers/base/tests/topology-core-on-top.dts drivers/base/tests/topology-gap.dts
  drivers/base/tests/topology-thread-and-cpu.dts drivers/base/tests/topology-partial-capacity.dts
  drivers/base/tests/topology-fast.dts)
ombri_host_test(drivers/base/tests/arch_topology_test.cpp DEPENDS topology_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/base/tests/arch_topology_test.cpp)

# Under QEMU: the virt machine's tree populated at boot, PrimeCells identified and bound.
# One case warns on purpose (an ordered queue refused a device); the runner counts each
# case's warnings.
ombri_qemu_test(NAME ktest.devmodel ARGS --ktest devmodel --smp 4 --allow-warning)
set(devlink_tree --dt-set /pl061@9030000:phandle:7777 --dt-set "/gpio-keys:reset-gpios:7777 3 0")
ombri_qemu_test(NAME ktest.devlink ARGS --ktest devlink --smp 2 ${devlink_tree})
ombri_qemu_test(NAME ktest.devlink.off ARGS --ktest devlink --smp 2 ${devlink_tree} --param of_devlink=0)

# The firmware-node property layer over a dtc-made tree and software nodes.
ombri_dtc_fixture(fwnode_fixtures drivers/base/tests/fwnode-props.dts)
ombri_host_test(drivers/base/tests/property_test.cpp DEPENDS fwnode_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/base/tests/property_test.cpp)
ombri_host_test(drivers/base/tests/transport_test.cpp DEPENDS fwnode_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/base/tests/transport_test.cpp)
