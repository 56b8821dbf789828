# The arm64 crypto glue on the host, over models of the instruction cores: the registration
# steps under chosen capability bits, the buffering and finalize flag, the MAC fill logic,
# the fallbacks where SIMD is off limits. OpenSSL's libcrypto is the peer.
ombri_host_test(arch/arm64/crypto/tests/arm64_crypto_test.cpp LIBS crypto)
list(APPEND OMBRI_CUSTOM_TESTS arch/arm64/crypto/tests/arm64_crypto_test.cpp)
# The instruction cores themselves, against the generic algorithms, on a CPU with the crypto
# extensions; first, /proc/crypto's list of the start-up registrations, newest first.
foreach(cpu cortex-a76 max)
  ombri_qemu_test(NAME ktest.arm64_crypto.${cpu} ARGS --ktest arm64_crypto --cpu ${cpu} --smp 4
    --expect "cryptd: max_cpu_qlen set to 1000")
endforeach()
