ombri_fuzz_target(unix_addr COVER net/unix/af_unix.cpp)
