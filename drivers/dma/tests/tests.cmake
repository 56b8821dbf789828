# The DMA engine's host tests, with the device tree of their clients and controllers.
ombri_dtc_fixture(dmaengine_fixtures drivers/dma/tests/dmaengine.dts)
set(t drivers/dma/tests/dmaengine_test.cpp)
ombri_host_test(${t} LIBS fdt DEPENDS dmaengine_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS ${t})

# The engine in the running kernel over the test image's software memcpy provider.
ombri_qemu_test(NAME ktest.dmaengine ARGS --ktest dmaengine --smp 4)
