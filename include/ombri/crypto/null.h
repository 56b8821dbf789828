/* The null algorithms' sizes, and the shared "ecb(cipher_null)" transform that templates
 * use to copy data between scatterlists. */
#ifndef OMBRI_CRYPTO_NULL_H
#define OMBRI_CRYPTO_NULL_H

#include <ombri/crypto/skcipher.h>

#define NULL_KEY_SIZE 0
#define NULL_BLOCK_SIZE 1
#define NULL_DIGEST_SIZE 0
#define NULL_IV_SIZE 0

__BEGIN_DECLS
struct crypto_sync_skcipher *crypto_get_default_null_skcipher(void);
void crypto_put_default_null_skcipher(void);
__END_DECLS

#endif
