ombri_fuzz_target(ovl_xattrs COVER fs/overlayfs/namei.cpp fs/overlayfs/util.cpp fs/overlayfs/inode.cpp
  fs/overlayfs/readdir.cpp fs/overlayfs/copy_up.cpp LIBS GTest::gtest)
