# Superblocks and descriptor blocks of up to 16 KiB of input on a 1 MiB volume.
ombri_fuzz_target(ext4_super FLAGS -max_len=16384
  COVER fs/ext4/super_read.cpp fs/ext4/super_format.cpp LIBS GTest::gtest)
