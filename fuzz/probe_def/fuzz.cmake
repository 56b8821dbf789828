ombri_fuzz_target(probe_def COVER kernel/trace/trace_probe.cpp kernel/trace/trace_uprobe.cpp
  kernel/trace/trace_dynevent.cpp LIBS GTest::gtest)
