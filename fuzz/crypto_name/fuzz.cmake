# Algorithm names are at most 127 characters; longer input only repeats what a 127-byte
# one reaches (the parser refuses runs past it).
ombri_fuzz_target(crypto_name FLAGS -max_len=300 COVER crypto/algboss.cpp crypto/algapi.cpp)
