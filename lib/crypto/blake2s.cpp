// BLAKE2s (RFC 7693). A full buffer is held back until more input arrives or the hash is
// finished, so the last block is always compressed with the final flag.
#include <ombri/crypto/blake2s.h>
#include <ombri/kernel.h>
#include <ombri/rotate.h>
#include <ombri/unaligned.h>

namespace {

// Hashes a byte stream in 64-byte blocks. Updates gather input in buf and send whole blocks to the
// compression function, which folds them into h; finishing pads what is left, compresses it and
// writes out the digest. The counter t and the flags f enter the working vector of each block, so
// they must be right before compression starts. Finishing wipes the state, which has to be set up
// anew before another hash.
constexpr u8 blake2s_sigma[10][16] = {
	{ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 },
	{ 14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3 },
	{ 11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4 },
	{ 7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8 },
	{ 9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13 },
	{ 2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9 },
	{ 12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11 },
	{ 13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10 },
	{ 6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5 },
	{ 10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0 },
};

inline void blake2s_increment_counter(struct blake2s_state *state, const u32 inc)
{
	state->t[0] += inc;
	// An unsigned sum smaller than its addend has wrapped, so the carry goes to the high word:
	// 0xffffffc0 + 64 gives 0, and 0 < 64 adds 1.
	state->t[1] += (state->t[0] < inc);
}

} // namespace

#define G(r, i, a, b, c, d) do { \
	a += b + m[blake2s_sigma[r][2 * i + 0]]; \
	d = ror32(d ^ a, 16); \
	c += d; \
	b = ror32(b ^ c, 12); \
	a += b + m[blake2s_sigma[r][2 * i + 1]]; \
	d = ror32(d ^ a, 8); \
	c += d; \
	b = ror32(b ^ c, 7); \
} while (0)

#define ROUND(r) do { \
	G(r, 0, v[0], v[4], v[8], v[12]); \
	G(r, 1, v[1], v[5], v[9], v[13]); \
	G(r, 2, v[2], v[6], v[10], v[14]); \
	G(r, 3, v[3], v[7], v[11], v[15]); \
	G(r, 4, v[0], v[5], v[10], v[15]); \
	G(r, 5, v[1], v[6], v[11], v[12]); \
	G(r, 6, v[2], v[7], v[8], v[13]); \
	G(r, 7, v[3], v[4], v[9], v[14]); \
} while (0)

// The counter grows by inc before each block is mixed, so inc is the number of message bytes per
// block: 64 for full ones, fewer for a padded last one.
void blake2s_compress_generic(struct blake2s_state *state, const u8 *block, size_t nblocks, const u32 inc)
{
	u32 m[16];
	u32 v[16];

	while (nblocks > 0) {
		blake2s_increment_counter(state, inc);
		for (int i = 0; i < 16; i++)
			m[i] = get_unaligned_le32(block + 4 * i);
		for (int i = 0; i < 8; i++)
			v[i] = state->h[i];
		v[8] = BLAKE2S_IV0;
		v[9] = BLAKE2S_IV1;
		v[10] = BLAKE2S_IV2;
		v[11] = BLAKE2S_IV3;
		v[12] = BLAKE2S_IV4 ^ state->t[0];
		v[13] = BLAKE2S_IV5 ^ state->t[1];
		v[14] = BLAKE2S_IV6 ^ state->f[0];
		v[15] = BLAKE2S_IV7 ^ state->f[1];

		ROUND(0); ROUND(1); ROUND(2); ROUND(3); ROUND(4);
		ROUND(5); ROUND(6); ROUND(7); ROUND(8); ROUND(9);

		for (int i = 0; i < 8; i++)
			state->h[i] ^= v[i] ^ v[i + 8];

		block += BLAKE2S_BLOCK_SIZE;
		--nblocks;
	}
}

void blake2s_update(struct blake2s_state *state, const u8 *in, size_t inlen)
{
	const size_t fill = BLAKE2S_BLOCK_SIZE - state->buflen;

	if (unlikely(!inlen))
		return;
	// Strictly greater, so input that exactly fills the buffer stays there for the final call.
	if (inlen > fill) {
		memcpy(state->buf + state->buflen, in, fill);
		blake2s_compress_generic(state, state->buf, 1, BLAKE2S_BLOCK_SIZE);
		state->buflen = 0;
		in += fill;
		inlen -= fill;
	}
	if (inlen > BLAKE2S_BLOCK_SIZE) {
		// Rounding up and then leaving one block out keeps 1 to 64 bytes back: 130 bytes give 3,
		// so 2 are compressed and 2 bytes stay.
		const size_t nblocks = DIV_ROUND_UP(inlen, BLAKE2S_BLOCK_SIZE);
		blake2s_compress_generic(state, in, nblocks - 1, BLAKE2S_BLOCK_SIZE);
		in += BLAKE2S_BLOCK_SIZE * (nblocks - 1);
		inlen -= BLAKE2S_BLOCK_SIZE * (nblocks - 1);
	}
	memcpy(state->buf + state->buflen, in, inlen);
	state->buflen += (unsigned int)inlen;
}

void blake2s_final(struct blake2s_state *state, u8 *out)
{
	u8 digest[BLAKE2S_HASH_SIZE];

	state->f[0] = (u32)~0;
	memset(state->buf + state->buflen, 0, BLAKE2S_BLOCK_SIZE - state->buflen);
	// Counts only the buffered message bytes, not the zero padding.
	blake2s_compress_generic(state, state->buf, 1, state->buflen);
	for (int i = 0; i < 8; i++)
		put_unaligned_le32(state->h[i], digest + 4 * i);
	// outlen may be shorter than the full digest, hence the local copy.
	memcpy(out, digest, state->outlen);
	memzero_explicit(digest, sizeof(digest));
	memzero_explicit(state, sizeof(*state));
}
