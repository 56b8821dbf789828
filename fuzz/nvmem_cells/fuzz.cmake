ombri_fuzz_target(nvmem_cells LIBS GTest::gtest fdt
  COVER drivers/nvmem/core.cpp drivers/of/base.cpp)
