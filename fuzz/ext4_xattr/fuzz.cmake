# An in-inode attribute area (or inline content) and one xattr block from the input on a small volume: the
# listing, a look-up of every listed name, one set and one removal in a handle, then inline
# content reserved, stored and cut (names added and removed in a directory) and the
# extended part grown. An input
# costs a mount, so the replay's fresh inputs are bounded by time as well.
ombri_fuzz_target(ext4_xattr FLAGS -max_len=1128 -max_total_time=240
  COVER fs/ext4/xattr.cpp fs/ext4/xattr_block.cpp fs/ext4/acl.cpp fs/ext4/inline.cpp LIBS GTest::gtest)
