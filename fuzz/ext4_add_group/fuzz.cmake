# An add-group request from the input against a small volume with room for one more group:
# the request checks, the new group's blocks, descriptor and allocator record. A volume is
# loaded for each input, so the replay's fresh inputs are bounded by time as well.
ombri_fuzz_target(ext4_add_group FLAGS -max_len=64 -max_total_time=240
  COVER fs/ext4/resize.cpp LIBS GTest::gtest)
