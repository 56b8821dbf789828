ombri_fuzz_target(partitions COVER block/partitions/check.cpp block/partitions/efi.cpp block/partitions/msdos.cpp)
