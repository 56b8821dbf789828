# An extent tree from the input (the inode's root and up to four tree blocks) in a file of a
# small volume: look-ups, one allocation and one range removal in handles. An input costs some
# 45 ms (a volume is formatted and loaded each time), so the replay's fresh inputs are also
# bounded by time: four minutes, whatever the host's load.
ombri_fuzz_target(ext4_extent FLAGS -max_len=4200 -max_total_time=240
  COVER fs/ext4/extents.cpp fs/ext4/extents_modify.cpp fs/ext4/extents_remove.cpp fs/ext4/extents_status.cpp
  fs/ext4/inode_map.cpp fs/ext4/mballoc.cpp fs/ext4/mballoc_alloc.cpp LIBS GTest::gtest)
