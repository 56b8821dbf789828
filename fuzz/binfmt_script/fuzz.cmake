ombri_fuzz_target(binfmt_script FLAGS -max_len=256 COVER fs/binfmt_script.cpp)
