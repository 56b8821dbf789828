ombri_fuzz_target(ipv4_rcv FLAGS -max_len=8192 COVER net/ipv4/ip_input.cpp net/ipv4/ip_fragment.cpp
  net/ipv4/inet_fragment.cpp net/ipv4/ip_forward.cpp net/ipv4/ip_output.cpp
  LIBS GTest::gtest)
