ombri_fuzz_target(cmsg COVER net/core/scm.cpp net/compat.cpp net/core/sock_mem.cpp)
