ombri_fuzz_target(compat_ioctl COVER fs/compat_ioctl.cpp)
