ombri_fuzz_target(ramdisk_image COVER init/do_mounts_rd.cpp)
