ombri_fuzz_target(ipv4_sysctl COVER net/ipv4/sysctl_net_ipv4.cpp kernel/sysctl.cpp LIBS GTest::gtest)
