ombri_fuzz_target(event_words COVER kernel/trace/trace_pid.cpp kernel/trace/trace_events_tracefs.cpp LIBS GTest::gtest)
