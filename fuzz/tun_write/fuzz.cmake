ombri_fuzz_target(tun_write FLAGS -max_len=4096 COVER drivers/net/tun/tun_data.cpp net/llc/llc_core.cpp
  net/llc/llc_clients.cpp net/llc/stp.cpp LIBS GTest::gtest)
