ombri_fuzz_target(ip_cmsg FLAGS -max_len=4096 COVER net/ipv4/ip_sockglue.cpp LIBS GTest::gtest)
