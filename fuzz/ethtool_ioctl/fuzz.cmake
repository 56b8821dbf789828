ombri_fuzz_target(ethtool_ioctl FLAGS -max_len=16384 COVER net/core/ethtool.cpp net/core/ethtool_steer.cpp
  net/core/ethtool_common.cpp LIBS GTest::gtest)
