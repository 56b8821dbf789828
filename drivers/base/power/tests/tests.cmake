# Under QEMU: the power directories of the bound serial line, the released clock and the
# line's terminal, the "wakeup" class, and /dev/cpu_dma_latency held by a program of ours and
# read back by python3's struct.
ombri_python3_test(NAME peer.python3.power SCRIPT drivers/base/power/tests/power_peer.py
  FILES build/image/usr/cpu_dma_latency.a64.exec ARGS --smp 4)

# Power domains and PM clocks over a dtc-made tree. The PM clock suite serves its clocks by
# wrapping the clock consumer calls at link time, so each prepare, enable, disable and
# release shows in order.
ombri_dtc_fixture(genpd_fixtures drivers/base/power/tests/genpd-of.dts)
ombri_host_test(drivers/base/power/tests/domain_of_test.cpp LIBS fdt DEPENDS genpd_fixtures)
ombri_host_test(drivers/base/power/tests/clock_ops_test.cpp LIBS fdt
  "-Wl,--wrap=clk_get,--wrap=of_clk_get,--wrap=of_clk_get_by_name,--wrap=clk_prepare,--wrap=clk_unprepare,--wrap=clk_enable,--wrap=clk_disable,--wrap=clk_put"
  DEPENDS genpd_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/base/power/tests/domain_of_test.cpp drivers/base/power/tests/clock_ops_test.cpp)
