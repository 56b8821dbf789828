/* What the block layer's own files share of inline encryption. */
#pragma once

#include <ombri/blk-crypto.h>

struct crypto_skcipher;

/* One slot of the fallback: a transform per mode, of which the one of crypto_mode holds the
 * slot's key and the others none. */
struct blk_crypto_fallback_slot {
	enum blk_crypto_mode_num crypto_mode;
	struct crypto_skcipher *tfms[BLK_ENCRYPTION_MODE_MAX];
};

__BEGIN_DECLS
extern struct blk_crypto_fallback_slot *blk_crypto_fallback_slots;
extern u8 blk_crypto_fallback_blank_key[BLK_CRYPTO_MAX_KEY_SIZE];
/* Returns the fallback's record of a bio to its pool, dropping the slot it holds. */
void blk_crypto_fallback_free_ctx(struct bio_crypt_ctx *bc);
__END_DECLS
