# Registration texts are two numbers and a short argument; longer ones only repeat.
ombri_fuzz_target(memcg_event_control FLAGS -max_len=64
  COVER mm/memcontrol_legacy.cpp mm/memcontrol_files.cpp mm/memcontrol_oom.cpp mm/vmpressure.cpp mm/page_counter.cpp
  LIBS GTest::gtest)
