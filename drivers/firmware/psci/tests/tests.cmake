# The firmware node of the PSCI tests; each test edits its compatible, method and function
# properties before the tree is unflattened.
ombri_dtc_fixture(psci_fixture drivers/firmware/psci/tests/psci.dts)
ombri_host_test(drivers/firmware/psci/tests/psci_test.cpp DEPENDS psci_fixture)
list(APPEND OMBRI_CUSTOM_TESTS drivers/firmware/psci/tests/psci_test.cpp)
