# Weight-file texts are a device number and a short value; longer ones only repeat.
ombri_fuzz_target(bfq_weight FLAGS -max_len=64 COVER block/bfq-cgroup.cpp LIBS GTest::gtest)
