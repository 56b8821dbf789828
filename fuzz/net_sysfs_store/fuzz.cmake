ombri_fuzz_target(net_sysfs_store FLAGS -max_len=512 COVER net/core/net_sysfs.cpp net/core/dev_rx_rps.cpp LIBS GTest::gtest)
