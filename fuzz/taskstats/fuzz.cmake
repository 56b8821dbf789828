ombri_fuzz_target(taskstats COVER kernel/taskstats.cpp kernel/taskstats_mem.cpp kernel/tsacct.cpp
  net/netlink/genetlink.cpp lib/bitmap_str.cpp LIBS GTest::gtest)
