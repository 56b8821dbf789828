# A directory of up to four blocks from the input on a small volume: listings in both cookie
# widths, look-ups, one insertion and one deletion. An input costs a format-free mount and
# some tens of milliseconds, so the replay's fresh inputs are bounded by time as well.
ombri_fuzz_target(ext4_dir FLAGS -max_len=4097 -max_total_time=240
  COVER fs/ext4/dir.cpp fs/ext4/dir_block.cpp fs/ext4/dir_insert.cpp fs/ext4/hash.cpp LIBS GTest::gtest)
