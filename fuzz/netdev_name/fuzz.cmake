ombri_fuzz_target(netdev_name FLAGS -max_len=512 COVER net/core/dev_names.cpp LIBS GTest::gtest)
