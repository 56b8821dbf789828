ombri_fuzz_target(posix_acl_xattr COVER fs/posix_acl.cpp)
