# Contexts of up to 41 bytes behind one byte choosing the volume: conversion into a policy
# and the policy check.
ombri_fuzz_target(fscrypt_context FLAGS -max_len=42 COVER fs/crypto/policy.cpp)
