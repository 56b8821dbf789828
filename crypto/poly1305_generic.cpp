// Poly1305 in five 26-bit limbs with 64-bit products, and the "poly1305" hash, whose
// one-time key (r, then s) is the first 32 bytes of the data stream: users that derive the
// key per message (the ChaCha20-Poly1305 construction) feed it in ahead of the message.
#include "internal.h"

#include <ombri/crypto/hash.h>
#include <ombri/crypto/poly1305.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

namespace {

// Evaluates the Poly1305 polynomial modulo 2^130 - 5 and turns the result into a 16-byte tag.
// blocks_with adds each block to the accumulator h and multiplies by r, leaving h only partly
// reduced, and reduce brings it to its final form at the end. The core functions take a key
// directly and leave out s, while the hash functions buffer a stream, take r and s from its start
// through crypto_poly1305_setdesckey, and add s in final. Init must come before the first update,
// since it resets the buffer and both key flags.
constexpr u32 LIMB = 0x3ffffff;

void blocks_with(struct poly1305_state *state, const struct poly1305_key *key, const u8 *src, unsigned int nblocks,
		 u32 hibit)
{
	const u32 r0 = key->r[0], r1 = key->r[1], r2 = key->r[2], r3 = key->r[3], r4 = key->r[4];
	// Limbs past 2^130 come back multiplied by 5, because 2^130 equals 5 modulo the prime; folding
	// that into r saves a separate step.
	const u32 s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
	u32 h0 = state->h[0], h1 = state->h[1], h2 = state->h[2], h3 = state->h[3], h4 = state->h[4];
	while (nblocks--) {
		h0 += (get_unaligned_le32(src + 0) >> 0) & LIMB;
		// Limb 1 starts at bit 26, which is bit 2 of byte 3; the other offsets and shifts follow
		// the same way.
		h1 += (get_unaligned_le32(src + 3) >> 2) & LIMB;
		h2 += (get_unaligned_le32(src + 6) >> 4) & LIMB;
		h3 += (get_unaligned_le32(src + 9) >> 6) & LIMB;
		// Limb 4 starts at bit 104, so a hibit of 1 << 24 stands for 2^128, the bit just above a
		// full block.
		h4 += (get_unaligned_le32(src + 12) >> 8) | hibit;

		u64 d0 = (u64)h0 * r0 + (u64)h1 * s4 + (u64)h2 * s3 + (u64)h3 * s2 + (u64)h4 * s1;
		u64 d1 = (u64)h0 * r1 + (u64)h1 * r0 + (u64)h2 * s4 + (u64)h3 * s3 + (u64)h4 * s2;
		u64 d2 = (u64)h0 * r2 + (u64)h1 * r1 + (u64)h2 * r0 + (u64)h3 * s4 + (u64)h4 * s3;
		u64 d3 = (u64)h0 * r3 + (u64)h1 * r2 + (u64)h2 * r1 + (u64)h3 * r0 + (u64)h4 * s4;
		u64 d4 = (u64)h0 * r4 + (u64)h1 * r3 + (u64)h2 * r2 + (u64)h3 * r1 + (u64)h4 * r0;

		u32 c = (u32)(d0 >> 26);
		h0 = (u32)d0 & LIMB;
		d1 += c;
		c = (u32)(d1 >> 26);
		h1 = (u32)d1 & LIMB;
		d2 += c;
		c = (u32)(d2 >> 26);
		h2 = (u32)d2 & LIMB;
		d3 += c;
		c = (u32)(d3 >> 26);
		h3 = (u32)d3 & LIMB;
		d4 += c;
		c = (u32)(d4 >> 26);
		h4 = (u32)d4 & LIMB;
		// The carry out of the top limb has weight 2^130 and so re-enters at the bottom times 5.
		h0 += c * 5;
		c = h0 >> 26;
		h0 &= LIMB;
		// This carry is not passed on, so h1 may slightly exceed 26 bits; the products have room
		// for it, and reduce starts its carries at h1.
		h1 += c;
		src += POLY1305_BLOCK_SIZE;
	}
	state->h[0] = h0;
	state->h[1] = h1;
	state->h[2] = h2;
	state->h[3] = h3;
	state->h[4] = h4;
}

// h fully reduced, as four little-endian words.
void reduce(const struct poly1305_state *state, u32 out[4])
{
	u32 h0 = state->h[0], h1 = state->h[1], h2 = state->h[2], h3 = state->h[3], h4 = state->h[4];
	u32 c;
	c = h1 >> 26; h1 &= LIMB; h2 += c;
	c = h2 >> 26; h2 &= LIMB; h3 += c;
	c = h3 >> 26; h3 &= LIMB; h4 += c;
	c = h4 >> 26; h4 &= LIMB; h0 += c * 5;
	c = h0 >> 26; h0 &= LIMB; h1 += c;

	// g = h + 5 - 2^130; take g when it does not borrow, that is when h >= 2^130 - 5.
	u32 g0 = h0 + 5;
	c = g0 >> 26; g0 &= LIMB;
	u32 g1 = h1 + c;
	c = g1 >> 26; g1 &= LIMB;
	u32 g2 = h2 + c;
	c = g2 >> 26; g2 &= LIMB;
	u32 g3 = h3 + c;
	c = g3 >> 26; g3 &= LIMB;
	u32 g4 = h4 + c - (1u << 26);
	// A borrow sets the top bit of g4 and makes the mask 0, which keeps h; otherwise the mask is
	// all ones and takes g. No branch depends on the secret value.
	u32 mask = (g4 >> 31) - 1;
	g0 &= mask; g1 &= mask; g2 &= mask; g3 &= mask; g4 &= mask;
	mask = ~mask;
	h0 = (h0 & mask) | g0;
	h1 = (h1 & mask) | g1;
	h2 = (h2 & mask) | g2;
	h3 = (h3 & mask) | g3;
	h4 = (h4 & mask) | g4;

	out[0] = h0 | (h1 << 26);
	out[1] = (h1 >> 6) | (h2 << 20);
	out[2] = (h2 >> 12) | (h3 << 14);
	// The top two bits of h4 fall off here, which takes the result modulo 2^128.
	out[3] = (h3 >> 18) | (h4 << 8);
}

struct poly1305_desc_ctx *dctx_of(struct shash_desc *desc) { return (struct poly1305_desc_ctx *)shash_desc_ctx(desc); }

// A block of the stream: key material while the key is incomplete, else message.
void poly1305_blocks(struct poly1305_desc_ctx *dctx, const u8 *src, unsigned int srclen)
{
	if (unlikely(!dctx->sset)) {
		// The return value is what the key did not use. If 48 bytes open the stream, 32 become r
		// and s, 16 are returned, and src moves on by 32.
		unsigned int datalen = crypto_poly1305_setdesckey(dctx, src, srclen);
		src += srclen - datalen;
		srclen = datalen;
	}
	poly1305_core_blocks(&dctx->h, &dctx->r, src, srclen / POLY1305_BLOCK_SIZE);
}

struct shash_alg poly1305_alg;

} // namespace

void poly1305_core_setkey(struct poly1305_key *key, const u8 *raw_key)
{
	key->r[0] = (get_unaligned_le32(raw_key + 0) >> 0) & 0x3ffffff;
	// The masks split r into limbs and clamp it at once: this one clears bits 2 to 7 of the limb,
	// which are bits 28 to 33 of r.
	key->r[1] = (get_unaligned_le32(raw_key + 3) >> 2) & 0x3ffff03;
	key->r[2] = (get_unaligned_le32(raw_key + 6) >> 4) & 0x3ffc0ff;
	key->r[3] = (get_unaligned_le32(raw_key + 9) >> 6) & 0x3f03fff;
	key->r[4] = (get_unaligned_le32(raw_key + 12) >> 8) & 0x00fffff;
}
EXPORT_SYMBOL_GPL(poly1305_core_setkey);

void poly1305_core_blocks(struct poly1305_state *state, const struct poly1305_key *key, const void *src,
			  unsigned int nblocks)
{
	blocks_with(state, key, (const u8 *)src, nblocks, 1u << 24);
}
EXPORT_SYMBOL_GPL(poly1305_core_blocks);

void poly1305_core_emit(const struct poly1305_state *state, void *dst)
{
	u32 h[4];
	reduce(state, h);
	for (int i = 0; i < 4; i++)
		put_unaligned_le32(h[i], (u8 *)dst + 4 * i);
}
EXPORT_SYMBOL_GPL(poly1305_core_emit);

int crypto_poly1305_init(struct shash_desc *desc)
{
	struct poly1305_desc_ctx *dctx = dctx_of(desc);
	poly1305_core_init(&dctx->h);
	dctx->buflen = 0;
	dctx->rset = false;
	dctx->sset = false;
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_poly1305_init);

unsigned int crypto_poly1305_setdesckey(struct poly1305_desc_ctx *dctx, const u8 *src, unsigned int srclen)
{
	if (!dctx->sset) {
		// r and s may come in separate calls: a lone 16-byte block sets r and returns 0, and the
		// next one sets s.
		if (!dctx->rset && srclen >= POLY1305_BLOCK_SIZE) {
			poly1305_core_setkey(&dctx->r, src);
			src += POLY1305_BLOCK_SIZE;
			srclen -= POLY1305_BLOCK_SIZE;
			dctx->rset = true;
		}
		if (srclen >= POLY1305_BLOCK_SIZE) {
			for (int i = 0; i < 4; i++)
				dctx->s[i] = get_unaligned_le32(src + 4 * i);
			src += POLY1305_BLOCK_SIZE;
			srclen -= POLY1305_BLOCK_SIZE;
			dctx->sset = true;
		}
	}
	return srclen;
}
EXPORT_SYMBOL_GPL(crypto_poly1305_setdesckey);

int crypto_poly1305_update(struct shash_desc *desc, const u8 *src, unsigned int srclen)
{
	struct poly1305_desc_ctx *dctx = dctx_of(desc);
	// Fill up the held block first, so that blocks are processed in stream order.
	if (unlikely(dctx->buflen)) {
		unsigned int bytes = POLY1305_BLOCK_SIZE - dctx->buflen;
		if (bytes > srclen)
			bytes = srclen;
		memcpy(dctx->buf + dctx->buflen, src, bytes);
		src += bytes;
		srclen -= bytes;
		dctx->buflen += bytes;
		if (dctx->buflen == POLY1305_BLOCK_SIZE) {
			poly1305_blocks(dctx, dctx->buf, POLY1305_BLOCK_SIZE);
			dctx->buflen = 0;
		}
	}
	if (likely(srclen >= POLY1305_BLOCK_SIZE)) {
		unsigned int whole = srclen & ~(POLY1305_BLOCK_SIZE - 1);
		poly1305_blocks(dctx, src, whole);
		src += whole;
		srclen -= whole;
	}
	if (unlikely(srclen)) {
		dctx->buflen = srclen;
		memcpy(dctx->buf, src, srclen);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_poly1305_update);

int crypto_poly1305_final(struct shash_desc *desc, u8 *dst)
{
	struct poly1305_desc_ctx *dctx = dctx_of(desc);
	// Fewer than 32 bytes came in, so there is no complete key and dst is left untouched.
	if (unlikely(!dctx->sset))
		return -ENOKEY;
	if (unlikely(dctx->buflen)) {
		// A short last block carries its end marker inside the data, so hibit is 0. With 5 bytes
		// left, byte 5 becomes 1 and bytes 6 to 15 become 0.
		dctx->buf[dctx->buflen++] = 1;
		memset(dctx->buf + dctx->buflen, 0, POLY1305_BLOCK_SIZE - dctx->buflen);
		blocks_with(&dctx->h, &dctx->r, dctx->buf, 1, 0);
	}
	u32 h[4];
	reduce(&dctx->h, h);
	u64 f = 0;
	for (int i = 0; i < 4; i++) {
		// The upper half of f carries into the next word; the carry out of the last word is
		// dropped, so the sum is modulo 2^128.
		f = (u64)h[i] + dctx->s[i] + (f >> 32);
		put_unaligned_le32((u32)f, dst + 4 * i);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_poly1305_final);

int poly1305_mod_init(void)
{
	poly1305_alg = {};
	poly1305_alg.digestsize = POLY1305_DIGEST_SIZE;
	poly1305_alg.init = crypto_poly1305_init;
	poly1305_alg.update = crypto_poly1305_update;
	poly1305_alg.final = crypto_poly1305_final;
	poly1305_alg.descsize = sizeof(struct poly1305_desc_ctx);
	crypto_copy_name(poly1305_alg.base.cra_name, "poly1305");
	crypto_copy_name(poly1305_alg.base.cra_driver_name, "poly1305-generic");
	poly1305_alg.base.cra_priority = 100;
	poly1305_alg.base.cra_blocksize = POLY1305_BLOCK_SIZE;
	return crypto_register_shash(&poly1305_alg);
}
