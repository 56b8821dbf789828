ombri_fuzz_target(ipv4_control FLAGS -max_len=4096 COVER net/ipv4/icmp.cpp net/ipv4/raw.cpp net/ipv4/arp.cpp
  LIBS GTest::gtest)
