# Volumes of up to 64 KiB on a RAM disk, or patches over a seed volume: mounted, walked,
# read and unmounted.
ombri_fuzz_target(erofs_image FLAGS -max_len=65536
  COVER fs/erofs/super.cpp fs/erofs/inode.cpp fs/erofs/data.cpp fs/erofs/dir.cpp fs/erofs/namei.cpp
  fs/erofs/xattr.cpp fs/erofs/zmap.cpp fs/erofs/zdata.cpp fs/erofs/decompressor.cpp LIBS GTest::gtest)
