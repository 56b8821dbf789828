# PKCS#1 keys are a few hundred bytes to about 2.4 KiB for a 4096-bit private key.
ombri_fuzz_target(rsa_key FLAGS -max_len=4096 COVER crypto/rsa_helper.cpp crypto/rsa.cpp)
