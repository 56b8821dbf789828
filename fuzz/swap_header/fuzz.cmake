# One header page and a chosen area size: the header checks and the map and extent set-up.
ombri_fuzz_target(swap_header FLAGS -max_len=4100 COVER mm/swapfile.cpp)
