# Certificates of a few KiB: the decoder takes no more than 64 KiB.
ombri_fuzz_target(x509 FLAGS -max_len=8192 COVER crypto/asymmetric_keys/x509_cert_parser.cpp
  crypto/asymmetric_keys/x509_public_key.cpp LIBS GTest::gtest)
