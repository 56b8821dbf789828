/* Random-number generators of the crypto API: the kernel's default generator. */
#ifndef OMBRI_CRYPTO_RNG_H
#define OMBRI_CRYPTO_RNG_H

#include <ombri/crypto.h>

struct crypto_rng {
	struct crypto_tfm base;
};

__BEGIN_DECLS
extern struct crypto_rng *crypto_default_rng;
/* 0 with crypto_default_rng ready (a counted reference), or an errno. */
int crypto_get_default_rng(void);
void crypto_put_default_rng(void);
int crypto_rng_get_bytes(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen);
__END_DECLS

#endif
