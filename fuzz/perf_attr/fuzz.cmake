ombri_fuzz_target(perf_attr COVER kernel/events/core.cpp kernel/events/ring_buffer.cpp kernel/events/swevent.cpp
  drivers/perf/arm_pmu.cpp drivers/perf/arm_pmu_platform.cpp drivers/perf/arm_pmuv3.cpp LIBS GTest::gtest)
