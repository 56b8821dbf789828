# MMP blocks of up to 1 KiB as a mount reads them: the signature and checksum check and the
# claim's reading of the sequence and intervals.
ombri_fuzz_target(ext4_mmp FLAGS -max_len=1030 COVER fs/ext4/mmp.cpp LIBS GTest::gtest)
