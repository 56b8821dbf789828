// BLAKE2b-160/256/384/512 as synchronous hashes with an optional key. The key lives in the
// transform and is folded in at every init as a first, zero-padded block. The last block
// is always held back until final, since it alone carries the finalisation flag.
#include "internal.h"

#include <ombri/crypto/blake2b.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/sha.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

namespace {

// BLAKE2b's IV is SHA-512's.
const u64 blake2b_IV[8] = {
	SHA512_H0, SHA512_H1, SHA512_H2, SHA512_H3, SHA512_H4, SHA512_H5, SHA512_H6, SHA512_H7,
};

// Row r is the order in which round r takes the message words: G number i reads entries 2i and
// 2i+1. Rows 10 and 11 repeat rows 0 and 1, so the round number indexes the table without a
// modulo.
const u8 blake2b_sigma[12][16] = {
	{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
	{14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
	{11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
	{7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
	{9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
	{2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
	{12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
	{13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
	{6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
	{10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
	{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
	{14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// s must lie in 1 to 63, since a shift by 0 would make the other half shift by 64, which is
// undefined.
inline u64 ror64(u64 w, unsigned int s) { return (w >> s) | (w << (64 - s)); }

void blake2b_increment_counter(struct blake2b_state *S, const u64 inc)
{
	S->t[0] += inc;
	// The counter is 128 bits, low word first, and a wrapped sum is smaller than what was added.
	// From t[0] = 2^64 - 128, adding 128 gives 0, and 0 < 128 carries one into t[1].
	S->t[1] += (S->t[0] < inc);
}

#define G(r, i, a, b, c, d) \
	do { \
		a = a + b + m[blake2b_sigma[r][2 * i + 0]]; \
		d = ror64(d ^ a, 32); \
		c = c + d; \
		b = ror64(b ^ c, 24); \
		a = a + b + m[blake2b_sigma[r][2 * i + 1]]; \
		d = ror64(d ^ a, 16); \
		c = c + d; \
		b = ror64(b ^ c, 63); \
	} while (0)

// The first four calls mix the columns of the 4x4 state, the last four its diagonals. The
// diagonals read what the columns wrote, so the two groups can't be swapped.
#define ROUND(r) \
	do { \
		G(r, 0, v[0], v[4], v[8], v[12]); \
		G(r, 1, v[1], v[5], v[9], v[13]); \
		G(r, 2, v[2], v[6], v[10], v[14]); \
		G(r, 3, v[3], v[7], v[11], v[15]); \
		G(r, 4, v[0], v[5], v[10], v[15]); \
		G(r, 5, v[1], v[6], v[11], v[12]); \
		G(r, 6, v[2], v[7], v[8], v[13]); \
		G(r, 7, v[3], v[4], v[9], v[14]); \
	} while (0)

// The counter in S->t must already include this block's bytes, as it is mixed into v[12] and
// v[13].
void blake2b_compress_one_generic(struct blake2b_state *S, const u8 block[BLAKE2B_BLOCK_SIZE])
{
	u64 m[16];
	u64 v[16];
	for (int i = 0; i < 16; ++i)
		m[i] = get_unaligned_le64(block + i * sizeof(m[i]));
	for (int i = 0; i < 8; ++i)
		v[i] = S->h[i];
	v[8] = blake2b_IV[0];
	v[9] = blake2b_IV[1];
	v[10] = blake2b_IV[2];
	v[11] = blake2b_IV[3];
	v[12] = blake2b_IV[4] ^ S->t[0];
	v[13] = blake2b_IV[5] ^ S->t[1];
	// f[0] stays zero until __blake2b_final sets it to all ones, which inverts this word for the
	// last block alone.
	v[14] = blake2b_IV[6] ^ S->f[0];
	v[15] = blake2b_IV[7] ^ S->f[1];
	ROUND(0);
	ROUND(1);
	ROUND(2);
	ROUND(3);
	ROUND(4);
	ROUND(5);
	ROUND(6);
	ROUND(7);
	ROUND(8);
	ROUND(9);
	ROUND(10);
	ROUND(11);
	for (int i = 0; i < 8; ++i)
		S->h[i] = S->h[i] ^ v[i] ^ v[i + 8];
	// With a key set, the first block's message words are the key itself, so the working copies
	// are wiped.
	memzero_explicit(m, sizeof(m));
	memzero_explicit(v, sizeof(v));
}

#undef G
#undef ROUND

struct blake2b_state *state_of(struct shash_desc *desc) { return (struct blake2b_state *)shash_desc_ctx(desc); }

int blake2b_update_generic(struct shash_desc *desc, const u8 *in, unsigned int inlen)
{
	return __blake2b_update(desc, in, inlen, blake2b_compress_generic);
}

int blake2b_final_generic(struct shash_desc *desc, u8 *out)
{
	return __blake2b_final(desc, out, blake2b_compress_generic);
}

struct shash_alg blake2b_algs[4];

} // namespace

// inc is added before each block. It is the full block size for whole blocks and the real byte
// count for a short last one, so a short inc belongs with nblocks = 1.
void blake2b_compress_generic(struct blake2b_state *state, const u8 *block, size_t nblocks, u32 inc)
{
	while (nblocks--) {
		blake2b_increment_counter(state, inc);
		blake2b_compress_one_generic(state, block);
		block += BLAKE2B_BLOCK_SIZE;
	}
}
EXPORT_SYMBOL(blake2b_compress_generic);

int crypto_blake2b_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	struct blake2b_tfm_ctx *tctx = (struct blake2b_tfm_ctx *)crypto_shash_ctx(tfm);
	// A rejected length leaves the earlier key in place. Bytes of a longer old key may remain
	// behind a shorter new one, but init copies just keylen bytes.
	if (keylen == 0 || keylen > BLAKE2B_KEY_SIZE)
		return -EINVAL;
	memcpy(tctx->key, key, keylen);
	tctx->keylen = keylen;
	return 0;
}

int crypto_blake2b_init(struct shash_desc *desc)
{
	const struct blake2b_tfm_ctx *tctx = (const struct blake2b_tfm_ctx *)crypto_shash_ctx(desc->tfm);
	struct blake2b_state *state = state_of(desc);
	unsigned int outlen = crypto_shash_digestsize(desc->tfm);
	memset(state, 0, sizeof(*state));
	memcpy(state->h, blake2b_IV, sizeof(state->h));
	// The digest length goes into the low byte and the key length into the next. A 32-byte digest
	// with a 32-byte key gives 0x01012020, so a shorter digest is not a prefix of a longer one.
	state->h[0] ^= 0x01010000 | tctx->keylen << 8 | outlen;
	state->outlen = outlen;
	if (tctx->keylen) {
		memcpy(state->buf, tctx->key, tctx->keylen);
		// The key block counts as full but isn't compressed yet: if no data follows, it is the
		// last block and final must flag it. The memset above supplies its zero padding.
		state->buflen = BLAKE2B_BLOCK_SIZE;
	}
	return 0;
}

int __blake2b_update(struct shash_desc *desc, const u8 *in, unsigned int inlen, blake2b_compress_t compress)
{
	struct blake2b_state *state = state_of(desc);
	const size_t fill = BLAKE2B_BLOCK_SIZE - state->buflen;
	if (unlikely(!inlen))
		return 0;
	// Strictly greater, so input that just fills the buffer stays there. With 100 bytes held, 28
	// more are only stored, while 29 compress the block and leave 1. Right after a keyed init fill
	// is 0, and the first data byte pushes the key block out.
	if (inlen > fill) {
		memcpy(state->buf + state->buflen, in, fill);
		compress(state, state->buf, 1, BLAKE2B_BLOCK_SIZE);
		state->buflen = 0;
		in += fill;
		inlen -= (unsigned int)fill;
	}
	if (inlen > BLAKE2B_BLOCK_SIZE) {
		// Rounding up and taking one off keeps 1 to 128 bytes back: 256 bytes compress one block
		// and keep 128, 300 compress two and keep 44.
		const size_t nblocks = (inlen + BLAKE2B_BLOCK_SIZE - 1) / BLAKE2B_BLOCK_SIZE;
		// The last block stays behind for final.
		compress(state, in, nblocks - 1, BLAKE2B_BLOCK_SIZE);
		in += BLAKE2B_BLOCK_SIZE * (nblocks - 1);
		inlen -= (unsigned int)(BLAKE2B_BLOCK_SIZE * (nblocks - 1));
	}
	memcpy(state->buf + state->buflen, in, inlen);
	state->buflen += inlen;
	return 0;
}

int __blake2b_final(struct shash_desc *desc, u8 *out, blake2b_compress_t compress)
{
	struct blake2b_state *state = state_of(desc);
	u8 full[BLAKE2B_512_HASH_SIZE];
	state->f[0] = (u64)-1;
	// Bytes of earlier blocks may still lie behind buflen, so the padding has to be written out.
	memset(state->buf + state->buflen, 0, BLAKE2B_BLOCK_SIZE - state->buflen);
	// The counter grows by the bytes held, not by the padding. An empty message without a key is
	// one zero block with counter 0.
	compress(state, state->buf, 1, state->buflen);
	for (int i = 0; i < 8; i++)
		put_unaligned_le64(state->h[i], full + 8 * i);
	// The digest is cut from the full 64 bytes because it may end inside a word, as the 20 bytes
	// of the 160-bit form do.
	memcpy(out, full, state->outlen);
	memzero_explicit(full, sizeof(full));
	// This clears the chain value and outlen too, so the descriptor needs a new init before
	// further use.
	memzero_explicit(state, sizeof(*state));
	return 0;
}

int blake2b_mod_init(void)
{
	static const struct {
		const char *name, *driver;
		unsigned int size;
	} forms[4] = {
		{"blake2b-160", "blake2b-160-generic", BLAKE2B_160_HASH_SIZE},
		{"blake2b-256", "blake2b-256-generic", BLAKE2B_256_HASH_SIZE},
		{"blake2b-384", "blake2b-384-generic", BLAKE2B_384_HASH_SIZE},
		{"blake2b-512", "blake2b-512-generic", BLAKE2B_512_HASH_SIZE},
	};
	// The four entries differ in names and digest size alone; init reads the size back from the
	// transform, so they share every function.
	for (int i = 0; i < 4; i++) {
		struct shash_alg *alg = &blake2b_algs[i];
		*alg = {};
		crypto_copy_name(alg->base.cra_name, forms[i].name);
		crypto_copy_name(alg->base.cra_driver_name, forms[i].driver);
		alg->base.cra_priority = 100;
		alg->base.cra_flags = CRYPTO_ALG_OPTIONAL_KEY;
		alg->base.cra_blocksize = BLAKE2B_BLOCK_SIZE;
		alg->base.cra_ctxsize = sizeof(struct blake2b_tfm_ctx);
		alg->digestsize = forms[i].size;
		alg->setkey = crypto_blake2b_setkey;
		alg->init = crypto_blake2b_init;
		alg->update = blake2b_update_generic;
		alg->final = blake2b_final_generic;
		alg->descsize = sizeof(struct blake2b_state);
	}
	return crypto_register_shashes(blake2b_algs, 4);
}
