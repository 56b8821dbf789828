ombri_fuzz_target(fdt LIBS GTest::gtest
  COVER drivers/of/fdt.cpp drivers/of/fdt_earlycon.cpp drivers/of/of_reserved_mem.cpp drivers/of/base.cpp
        drivers/of/address.cpp drivers/tty/serial/earlycon.cpp)
