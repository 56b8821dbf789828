# Signed messages carrying one to three certificates.
ombri_fuzz_target(pkcs7 FLAGS -max_len=16384 COVER crypto/asymmetric_keys/pkcs7_parser.cpp
  crypto/asymmetric_keys/pkcs7_verify.cpp crypto/asymmetric_keys/pkcs7_trust.cpp LIBS GTest::gtest)
