ombri_fuzz_target(trace_control COVER kernel/trace/trace.cpp kernel/trace/trace_files.cpp kernel/trace/trace_printk.cpp
  kernel/trace/trace_tracers.cpp LIBS GTest::gtest)
