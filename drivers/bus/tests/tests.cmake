# The EBI2 chip-select programming, from a dtc-built tree.
ombri_dtc_fixture(ebi2_fixtures drivers/bus/tests/ebi2.dts)
ombri_host_test(drivers/bus/tests/ebi2_test.cpp DEPENDS ebi2_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/bus/tests/ebi2_test.cpp)
