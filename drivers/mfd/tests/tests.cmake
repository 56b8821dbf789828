# Cells of a PMIC parent on the platform bus, whose node comes from a tree made by dtc.
ombri_dtc_fixture(mfd_fixtures drivers/mfd/tests/mfd-pmic.dts)
ombri_host_test(drivers/mfd/tests/mfd_core_test.cpp LIBS fdt DEPENDS mfd_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/mfd/tests/mfd_core_test.cpp)
