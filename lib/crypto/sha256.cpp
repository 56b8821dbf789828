// SHA-256 and SHA-224 (FIPS 180-4). The blocks go through the architecture's block routine
// (sha256_blocks), which takes the processor's SHA instructions where it has them and this
// file's portable transform otherwise.
#include <ombri/crypto/sha256.h>
#include <ombri/string.h>
#include <ombri/rotate.h>
#include <ombri/unaligned.h>

// The round constants, shared with the architecture's block routines.
extern "C" {
// Hashes a byte stream in 64-byte blocks, with one update and one finish routine serving both
// digest sizes. The update completes any partial block in buf, passes further whole blocks
// straight from the caller's data and buffers the tail. Finishing feeds the padding and the length
// through that same update, then writes the state words big-endian and wipes the context. The byte
// total in count also tells how full buf is, so the two must move together.
extern constexpr u32 sha256_k[64] = {
	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
	0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
	0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
	0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
	0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
}

namespace {

inline u32 Ch(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
inline u32 Maj(u32 x, u32 y, u32 z) { return (x & y) | (z & (x | y)); }
inline u32 e0(u32 x) { return ror32(x, 2) ^ ror32(x, 13) ^ ror32(x, 22); }
inline u32 e1(u32 x) { return ror32(x, 6) ^ ror32(x, 11) ^ ror32(x, 25); }
inline u32 s0(u32 x) { return ror32(x, 7) ^ ror32(x, 18) ^ (x >> 3); }
inline u32 s1(u32 x) { return ror32(x, 17) ^ ror32(x, 19) ^ (x >> 10); }

// Only d and h are written; the other six values merely change roles in the next round.
#define SHA256_ROUND(i, a, b, c, d, e, f, g, h) do { \
	u32 t1 = h + e1(e) + Ch(e, f, g) + sha256_k[i] + W[i]; \
	u32 t2 = e0(a) + Maj(a, b, c); \
	d += t1; \
	h = t1 + t2; \
} while (0)

// Rotates the argument names instead of moving eight values. After eight rounds each name is back
// in its first position, so calls can follow one another directly.
#define EIGHT(i) do { \
	SHA256_ROUND((i) + 0, a, b, c, d, e, f, g, h); \
	SHA256_ROUND((i) + 1, h, a, b, c, d, e, f, g); \
	SHA256_ROUND((i) + 2, g, h, a, b, c, d, e, f); \
	SHA256_ROUND((i) + 3, f, g, h, a, b, c, d, e); \
	SHA256_ROUND((i) + 4, e, f, g, h, a, b, c, d); \
	SHA256_ROUND((i) + 5, d, e, f, g, h, a, b, c); \
	SHA256_ROUND((i) + 6, c, d, e, f, g, h, a, b); \
	SHA256_ROUND((i) + 7, b, c, d, e, f, g, h, a); \
} while (0)

// W is scratch space for 64 words lent by the caller, which reuses it for each block and clears it
// once at the end.
inline void sha256_transform(u32 *state, const u8 *input, u32 *W)
{
	u32 a, b, c, d, e, f, g, h;

	for (int i = 0; i < 16; i++)
		W[i] = get_unaligned_be32(input + 4 * i);
	for (int i = 16; i < 64; i++)
		W[i] = s1(W[i - 2]) + W[i - 7] + s0(W[i - 15]) + W[i - 16];

	a = state[0]; b = state[1]; c = state[2]; d = state[3];
	e = state[4]; f = state[5]; g = state[6]; h = state[7];

	EIGHT(0); EIGHT(8); EIGHT(16); EIGHT(24);
	EIGHT(32); EIGHT(40); EIGHT(48); EIGHT(56);

	state[0] += a; state[1] += b; state[2] += c; state[3] += d;
	state[4] += e; state[5] += f; state[6] += g; state[7] += h;
}

int sha256_do_update(struct sha256_state *sctx, const u8 *data, unsigned int len)
{
	// Must be read before count is advanced, since it is the fill level of buf from earlier calls.
	unsigned int partial = sctx->count % SHA256_BLOCK_SIZE;

	sctx->count += len;
	// With 60 bytes buffered and 70 arriving, 4 complete the buffer, 64 are hashed in place and 2
	// are kept.
	if (partial + len >= SHA256_BLOCK_SIZE) {
		if (partial) {
			unsigned int p = SHA256_BLOCK_SIZE - partial;
			memcpy(sctx->buf + partial, data, p);
			data += p;
			len -= p;
			sha256_blocks(sctx->state, sctx->buf, 1);
		}
		if (len >= SHA256_BLOCK_SIZE) {
			sha256_blocks(sctx->state, data, len / SHA256_BLOCK_SIZE);
			// Skips the whole blocks just hashed; this needs the old len, so it comes before the
			// remainder is taken.
			data += len & ~(SHA256_BLOCK_SIZE - 1);
			len %= SHA256_BLOCK_SIZE;
		}
		partial = 0;
	}
	if (len)
		memcpy(sctx->buf + partial, data, len);
	return 0;
}

int sha256_do_final(struct sha256_state *sctx, u8 *out, unsigned int digest_words)
{
	static const u8 padding[64] = { 0x80 };
	u8 bits[8];
	unsigned int index = sctx->count % 64;
	// Pads to 56 modulo 64, leaving 8 bytes for the length. An index of 55 needs 1 byte; 56 needs
	// 64 and spills into an extra block.
	unsigned int pad_len = index < 56 ? 56 - index : 120 - index;

	// The bit length is saved first because the padding updates below advance count too.
	put_unaligned_be64(sctx->count << 3, bits);
	sha256_do_update(sctx, padding, pad_len);
	sha256_do_update(sctx, bits, sizeof(bits));
	for (unsigned int i = 0; i < digest_words; i++)
		put_unaligned_be32(sctx->state[i], out + 4 * i);
	memzero_explicit(sctx, sizeof(*sctx));
	return 0;
}

} // namespace

// The message schedule is cleared once the last block is done, so no message words outlive
// the call on the stack.
void sha256_blocks_portable(u32 state[8], const u8 *data, size_t blocks)
{
	u32 W[64];
	for (; blocks; blocks--, data += SHA256_BLOCK_SIZE)
		sha256_transform(state, data, W);
	memzero_explicit(W, sizeof(W));
}

int sha256_update(struct sha256_state *sctx, const u8 *data, unsigned int len)
{
	return sha256_do_update(sctx, data, len);
}

int sha224_update(struct sha256_state *sctx, const u8 *data, unsigned int len)
{
	return sha256_do_update(sctx, data, len);
}

int sha256_final(struct sha256_state *sctx, u8 *out)
{
	return sha256_do_final(sctx, out, 8);
}

int sha224_final(struct sha256_state *sctx, u8 *out)
{
	// Drops the eighth state word, giving 28 bytes.
	return sha256_do_final(sctx, out, 7);
}
