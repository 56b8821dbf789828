/* Whether crypto code may use the SIMD registers here (the architecture's answer: not in a
 * hard interrupt or NMI, interrupts on, no kernel-mode NEON section already open), and the
 * asynchronous wrappers that expose an internal SIMD skcipher or AEAD: they run it directly
 * where that holds and through "cryptd" where it does not. */
#ifndef OMBRI_CRYPTO_INTERNAL_SIMD_H
#define OMBRI_CRYPTO_INTERNAL_SIMD_H

#include <asm/neon.h>

struct skcipher_alg;
struct simd_skcipher_alg;
struct aead_alg;
struct simd_aead_alg;

static inline bool crypto_simd_usable(void) { return may_use_simd(); }

__BEGIN_DECLS
struct simd_skcipher_alg *simd_skcipher_create_compat(const char *algname, const char *drvname,
						      const char *basename);
struct simd_skcipher_alg *simd_skcipher_create(const char *algname, const char *basename);
void simd_skcipher_free(struct simd_skcipher_alg *alg);
int simd_register_skciphers_compat(struct skcipher_alg *algs, int count, struct simd_skcipher_alg **simd_algs);
void simd_unregister_skciphers(struct skcipher_alg *algs, int count, struct simd_skcipher_alg **simd_algs);
struct simd_aead_alg *simd_aead_create_compat(const char *algname, const char *drvname, const char *basename);
struct simd_aead_alg *simd_aead_create(const char *algname, const char *basename);
void simd_aead_free(struct simd_aead_alg *alg);
int simd_register_aeads_compat(struct aead_alg *algs, int count, struct simd_aead_alg **simd_algs);
void simd_unregister_aeads(struct aead_alg *algs, int count, struct simd_aead_alg **simd_algs);
__END_DECLS

#endif
