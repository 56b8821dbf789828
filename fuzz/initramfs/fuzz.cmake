ombri_fuzz_target(initramfs COVER init/initramfs.cpp lib/decompress.cpp lib/decompress_inflate.cpp lib/decompress_unlz4.cpp)
