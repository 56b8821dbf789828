# The NFC controller and its eSE over models of the chip on I2C, the eSE on SPI, their GPIO
# chips and the NFC service, from a dtc-made board tree.
ombri_dtc_fixture(nfc_fixtures drivers/nfc/tests/nfc.dts)
# The allocator is wrapped at link time, so that a case can refuse the eSE's bounce buffers.
ombri_host_test(drivers/nfc/tests/pn553_test.cpp LIBS fdt "-Wl,--wrap=__kmalloc" DEPENDS nfc_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/nfc/tests/pn553_test.cpp)
