ombri_fuzz_target(net_core_sysctl COVER net/core/sysctl_net_core.cpp kernel/sysctl.cpp lib/bitmap_str.cpp)
