ombri_fuzz_target(event_filter COVER kernel/trace/trace_events_filter.cpp kernel/trace/trace_events_trigger.cpp
  LIBS GTest::gtest)
