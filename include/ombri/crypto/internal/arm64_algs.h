/* The start-up steps of the arm64 algorithms (arch/arm64/crypto/), which the crypto API's
 * start-up table runs at the device level: the SHA-1, SHA-2 and AES instruction drivers,
 * then the AES modes and MACs, the OpenSSL-based SHA-256 and the scalar AES. */
#ifndef OMBRI_CRYPTO_INTERNAL_ARM64_ALGS_H
#define OMBRI_CRYPTO_INTERNAL_ARM64_ALGS_H

#include <ombri/types.h>

__BEGIN_DECLS
int cpu_feature_match_SHA1_init(void);
int cpu_feature_match_SHA2_init(void);
int cpu_feature_match_AES_init(void);
int aesce_glue_init(void);
int sha256_arm64_mod_init(void);
int aes_arm64_cipher_mod_init(void);
__END_DECLS

#endif
