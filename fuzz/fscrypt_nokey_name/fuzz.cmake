# No-key names of up to 255 bytes looked up in a directory of 32 stored names.
ombri_fuzz_target(fscrypt_nokey_name FLAGS -max_len=255 COVER fs/crypto/fname.cpp LIBS GTest::gtest)
