ombri_fuzz_target(tcp_options FLAGS -max_len=64 COVER net/ipv4/tcp_input.cpp net/ipv4/tcp_output.cpp)
