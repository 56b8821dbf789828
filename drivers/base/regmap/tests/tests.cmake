# The memory-mapped bus and the system controllers: the register-trace hook and the clock's
# enable are wrapped at link time, so the test sees each call in order with the accesses.
ombri_dtc_fixture(regmap_fixtures drivers/base/regmap/tests/regmap-syscon.dts)
ombri_host_test(drivers/base/regmap/tests/regmap_mmio_test.cpp
  LIBS fdt "-Wl,--wrap=uncached_logk,--wrap=clk_enable" DEPENDS regmap_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/base/regmap/tests/regmap_mmio_test.cpp)
# Against QEMU's own PL061: a "syscon" node over its window, added as a boot loader would.
# Every toggle is two device accesses the emulator serves itself: on a loaded host the
# 40,000 of them take far longer than the usual seven seconds.
ombri_qemu_test(NAME ktest.syscon TIMEOUT 240 ARGS --ktest syscon --smp 4 --timeout 180
  --dt-node /gpio-syscon@9030000
  --dt-set-str /gpio-syscon@9030000:compatible:syscon
  --dt-set "/gpio-syscon@9030000:reg:0 9030000 0 1000"
  --expect "ktest: GPIODIR 0xf after 4 x 10000 toggles")
# An interrupt chip over QEMU's PL061 with its power button as the peer: with ACPI off QEMU
# signals a power-down request on GPIO line 3, which the runner asks for over QMP once the
# suite is armed, once for the rising and once for the falling edge.
ombri_qemu_test(NAME ktest.regmap_irq TIMEOUT 240 ARGS --ktest regmap_irq --smp 4 --timeout 180
  --machine-opt acpi=off
  --qmp "ktest: armed::system_powerdown" --qmp "ktest: armed again::system_powerdown"
  --expect "ktest: power key ran 2 times")
