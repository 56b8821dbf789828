ombri_fuzz_target(exportfs_decode COVER fs/exportfs/expfs.cpp mm/shmem_xattr.cpp fs/libfs_misc.cpp)
