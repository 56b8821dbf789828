/* The RC4 stream cipher. */
#ifndef OMBRI_CRYPTO_ARC4_H
#define OMBRI_CRYPTO_ARC4_H

#include <ombri/types.h>

/* Holds the key limits and the cipher state; arc4_setkey must fill a context before arc4_crypt
   uses it, and crypting takes the context writable. */
#define ARC4_MIN_KEY_SIZE 1
#define ARC4_MAX_KEY_SIZE 256
#define ARC4_BLOCK_SIZE 1

struct arc4_ctx {
	u32 S[256];
	u32 x, y;
};
static_assert(sizeof(struct arc4_ctx) == 1032);

__BEGIN_DECLS
int arc4_setkey(struct arc4_ctx *ctx, const u8 *in_key, unsigned int key_len);
void arc4_crypt(struct arc4_ctx *ctx, u8 *out, const u8 *in, unsigned int len);
__END_DECLS

#endif
