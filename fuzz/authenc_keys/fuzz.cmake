# Key blobs are short: an 8-byte record and two keys of at most a few hundred bytes.
ombri_fuzz_target(authenc_keys FLAGS -max_len=600 COVER crypto/authenc.cpp)
