/* BLAKE2s (RFC 7693), keyed or not, with digests of 1 to 32 bytes. */
#ifndef OMBRI_CRYPTO_BLAKE2S_H
#define OMBRI_CRYPTO_BLAKE2S_H

#include <ombri/types.h>
#include <ombri/string.h>

/* Starts a BLAKE2s state inline and leaves absorbing and finishing to blake2s_update and
   blake2s_final. Callers initialise once, update with input and then finish, or use blake2s for
   all three steps on one buffer. */
enum blake2s_lengths {
	BLAKE2S_BLOCK_SIZE = 64,
	BLAKE2S_HASH_SIZE = 32,
	BLAKE2S_KEY_SIZE = 32,
};

struct blake2s_state {
	u32 h[8];
	u32 t[2];
	u32 f[2];
	u8 buf[BLAKE2S_BLOCK_SIZE];
	unsigned int buflen;
	unsigned int outlen;
};
static_assert(sizeof(struct blake2s_state) == 120);

enum blake2s_iv {
	BLAKE2S_IV0 = 0x6A09E667UL,
	BLAKE2S_IV1 = 0xBB67AE85UL,
	BLAKE2S_IV2 = 0x3C6EF372UL,
	BLAKE2S_IV3 = 0xA54FF53AUL,
	BLAKE2S_IV4 = 0x510E527FUL,
	BLAKE2S_IV5 = 0x9B05688CUL,
	BLAKE2S_IV6 = 0x1F83D9ABUL,
	BLAKE2S_IV7 = 0x5BE0CD19UL,
};

__BEGIN_DECLS
void blake2s_update(struct blake2s_state *state, const u8 *in, size_t inlen);
void blake2s_final(struct blake2s_state *state, u8 *out);
void blake2s_compress_generic(struct blake2s_state *state, const u8 *block, size_t nblocks, const u32 inc);
__END_DECLS

static inline void __blake2s_init(struct blake2s_state *state, size_t outlen, const void *key, size_t keylen)
{
	/* The parameter word folds key length, digest length, fanout 1 and depth 1 into the first IV
	   word. With both lengths 32 it is 0x01012020, so h[0] becomes 0x6B08C647. */
	state->h[0] = BLAKE2S_IV0 ^ (0x01010000 | (u32)keylen << 8 | (u32)outlen);
	state->h[1] = BLAKE2S_IV1;
	state->h[2] = BLAKE2S_IV2;
	state->h[3] = BLAKE2S_IV3;
	state->h[4] = BLAKE2S_IV4;
	state->h[5] = BLAKE2S_IV5;
	state->h[6] = BLAKE2S_IV6;
	state->h[7] = BLAKE2S_IV7;
	state->t[0] = 0;
	state->t[1] = 0;
	state->f[0] = 0;
	state->f[1] = 0;
	state->buflen = 0;
	state->outlen = (unsigned int)outlen;
	if (keylen) {
		/* The key block is compressed as the first block once more input arrives. */
		memcpy(state->buf, key, keylen);
		/* The zero padding makes a short key fill a whole block; keylen must not exceed
		   BLAKE2S_KEY_SIZE, which is not checked here. */
		memset(&state->buf[keylen], 0, BLAKE2S_BLOCK_SIZE - keylen);
		state->buflen = BLAKE2S_BLOCK_SIZE;
	}
}

static inline void blake2s_init(struct blake2s_state *state, const size_t outlen)
{
	/* A zero keylen skips the key copy, so the NULL is not read. */
	__blake2s_init(state, outlen, NULL, 0);
}

static inline void blake2s_init_key(struct blake2s_state *state, const size_t outlen, const void *key,
				    const size_t keylen)
{
	__blake2s_init(state, outlen, key, keylen);
}

/* The pointers come first and the lengths last, with outlen ahead of inlen. */
static inline void blake2s(u8 *out, const u8 *in, const u8 *key, const size_t outlen, const size_t inlen,
			   const size_t keylen)
{
	struct blake2s_state state;

	__blake2s_init(&state, outlen, key, keylen);
	blake2s_update(&state, in, inlen);
	blake2s_final(&state, out);
}

#endif
