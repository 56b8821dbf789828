# The memory-mapped bus and the system controllers: the register-trace hook and the clock's
# enable are wrapped at link time, so the test sees each call in order with the accesses.
ombri_dtc_fixture(regmap_fixtures drivers/base/regmap/tests/regmap-syscon.dts)
ombri_host_test(drivers/base/regmap/tests/regmap_mmio_test.cpp
  LIBS fdt "-Wl,--wrap=uncached_logk,--wrap=clk_enable" DEPENDS regmap_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/base/regmap/tests/regmap_mmio_test.cpp)
