# A v2 quota file of up to 16 blocks from the input turned on for a qtest volume: 32 id
# look-ups, one insertion and one deletion, then quota off.
ombri_fuzz_target(quota_tree FLAGS -max_len=16384 COVER fs/quota/quota_tree.cpp fs/quota/quota_v2.cpp
  LIBS GTest::gtest)
