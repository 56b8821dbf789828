ombri_fuzz_target(skb_csum_setup COVER net/core/skbuff_csum.cpp net/core/skbuff_paged.cpp)
