ombri_fuzz_target(inet_pton FLAGS -max_len=130 COVER net/core/utils.cpp)
