# Verity descriptors of up to 16 KiB as a file system hands them over at open, with their
# signatures, and one data page checked against a tree made of the input's bytes.
ombri_fuzz_target(fsverity_descriptor FLAGS -max_len=20000 COVER fs/verity/open.cpp fs/verity/signature.cpp
  fs/verity/verify.cpp crypto/asymmetric_keys/pkcs7_parser.cpp LIBS GTest::gtest)
