# Policy-file texts are a device number and a short value; longer ones only repeat.
ombri_fuzz_target(blkcg_conf FLAGS -max_len=64 COVER block/blk-cgroup.cpp LIBS GTest::gtest)
