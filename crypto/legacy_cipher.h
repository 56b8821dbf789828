/* Key setting shared by the single-block cipher and the two legacy block cipher kinds. */
#ifndef CRYPTO_LEGACY_CIPHER_H
#define CRYPTO_LEGACY_CIPHER_H

#include <ombri/crypto.h>

__BEGIN_DECLS
/* Bounds checked (BAD_KEY_LEN and -EINVAL outside them); an unaligned key reaches set
 * through an aligned copy that is wiped afterwards. */
int crypto_legacy_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen, unsigned int min_keysize,
			 unsigned int max_keysize, int (*set)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen));
__END_DECLS

#endif
