ombri_fuzz_target(queue_attr COVER block/blk-sysfs.cpp)
