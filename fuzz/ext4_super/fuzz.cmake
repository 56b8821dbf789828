# Superblocks and descriptor blocks of up to 16 KiB of input on a 1 MiB volume, then a
# read-only mount of what the reader takes and every inode of group 0 loaded.
ombri_fuzz_target(ext4_super FLAGS -max_len=16384
  COVER fs/ext4/super_read.cpp fs/ext4/super_format.cpp fs/ext4/super.cpp fs/ext4/inode.cpp
  fs/ext4/options.cpp LIBS GTest::gtest)
