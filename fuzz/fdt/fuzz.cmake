# The reserved-memory hooks of "shared-dma-pool" regions are linked by a symbol of each of
# their objects, so that the scan hands them the regions it finds.
ombri_fuzz_target(fdt LIBS GTest::gtest
  COVER drivers/of/fdt.cpp drivers/of/fdt_earlycon.cpp drivers/of/of_reserved_mem.cpp drivers/of/base.cpp
        drivers/of/address.cpp drivers/tty/serial/earlycon.cpp kernel/dma/contiguous.cpp kernel/dma/coherent.cpp
        mm/cma.cpp
  LINK_OPTIONS -Wl,--undefined=dma_contiguous_reserve -Wl,--undefined=dma_declare_coherent_memory)
