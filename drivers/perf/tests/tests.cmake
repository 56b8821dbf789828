# The ARM PMU layer and the ARMv8 driver on the host, over a model of the PMU registers,
# probed from dtc-made nodes with the tests' own interrupt lines.
ombri_dtc_fixture(arm_pmu_fixtures drivers/perf/tests/arm_pmu.dts)
ombri_host_test(drivers/perf/tests/arm_pmu_test.cpp LIBS fdt DEPENDS arm_pmu_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/perf/tests/arm_pmu_test.cpp)
