ombri_fuzz_target(udp_input FLAGS -max_len=16384 COVER net/ipv4/udp_input.cpp net/ipv4/udp_hash.cpp
  net/ipv4/udp_queue.cpp net/ipv4/udp.cpp
  LIBS GTest::gtest)
