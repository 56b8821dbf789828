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

# Under QEMU: a provider node with one index cell and a consumer naming index 0, added as a
# boot loader would; the test image's drivers serve them (genpd_ktest.cpp).
set(genpd_tree --dt-node /test-pd-provider --dt-set-str /test-pd-provider:compatible:ombri,test-power-domains
  --dt-set "/test-pd-provider:#power-domain-cells:1" --dt-set /test-pd-provider:phandle:5150
  --dt-node /test-pd-consumer --dt-set-str /test-pd-consumer:compatible:ombri,test-pd-consumer
  --dt-set "/test-pd-consumer:power-domains:5150 0")
ombri_qemu_test(NAME ktest.genpd ARGS --ktest genpd --smp 4 ${genpd_tree}
  --expect "genpd-test: off test-pd2" --reject "Not disabling unused power domains")
ombri_qemu_test(NAME ktest.genpd.keep_unused ARGS --ktest genpd --smp 4 ${genpd_tree} --param pd_ignore_unused
  --expect "PM: genpd: Not disabling unused power domains" --reject "genpd-test: off test-pd2")
# The tree the run booted with, read back by dtc's fdtget: the phandle and cells the kernel
# resolved for the consumer are the ones in the blob.
add_test(NAME ktest.genpd.fdtget COMMAND python3 ${CMAKE_SOURCE_DIR}/drivers/base/power/tests/genpd_dtb_check.py
  --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run --image ${OMBRI_IMAGE_DIR}/Image-test
  --dtb ${CMAKE_BINARY_DIR}/qemu-logs/ktest.genpd.fdtget.dtb --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.genpd.fdtget.log
  -- ${genpd_tree})
set_tests_properties(ktest.genpd.fdtget PROPERTIES LABELS qemu TIMEOUT 180)
