// MD5 as a synchronous hash. Each block is copied into the state and its words taken
// little-endian in place, so the state alone carries an unfinished hash: export and
// import are plain copies of it.
#include "internal.h"

#include <ombri/crypto/hash.h>
#include <ombri/export.h>
#include <ombri/crypto/md5.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

// Computes MD5 digests through the synchronous hash interface. md5_update gathers input into
// 64-byte blocks, md5_transform_helper converts each full block and has md5_transform mix it into
// the four-word chaining value, and md5_final pads, appends the bit length and writes the digest.
// They share the descriptor's md5_state, whose byte_count gives the total length and, in its low
// six bits, the fill of the block. md5_init or md5_import must come first, and again after
// md5_final, which wipes the state.
const u8 md5_zero_message_hash[MD5_DIGEST_SIZE] = {
	0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e,
};
EXPORT_SYMBOL_GPL(md5_zero_message_hash);

namespace {

// s has to lie between 1 and 31, since shifting a 32-bit value by 32 is undefined.
inline u32 rol(u32 v, int s) { return (v << s) | (v >> (32 - s)); }

// The round functions of RFC 1321 (F in its form with one operation less).
#define F1(x, y, z) (z ^ (x & (y ^ z)))
// F1 picks y's bit where x is 1 and z's where x is 0; with the arguments turned round, F2 picks x
// where z is 1 and y where z is 0.
#define F2(x, y, z) F1(z, x, y)
#define F3(x, y, z) (x ^ y ^ z)
#define F4(x, y, z) (y ^ (x | ~z))
// w is expanded several times and no argument is parenthesised, so pass plain variables for the
// four state words.
#define MD5STEP(f, w, x, y, z, in, s) (w += f(x, y, z) + in, w = rol(w, s) + x)

void md5_transform(u32 *hash, const u32 *in)
{
	u32 a = hash[0], b = hash[1], c = hash[2], d = hash[3];

	// The four variables swap roles from step to step instead of being moved, and are back in
	// place after every fourth step.
	MD5STEP(F1, a, b, c, d, in[0] + 0xd76aa478, 7);
	MD5STEP(F1, d, a, b, c, in[1] + 0xe8c7b756, 12);
	MD5STEP(F1, c, d, a, b, in[2] + 0x242070db, 17);
	MD5STEP(F1, b, c, d, a, in[3] + 0xc1bdceee, 22);
	MD5STEP(F1, a, b, c, d, in[4] + 0xf57c0faf, 7);
	MD5STEP(F1, d, a, b, c, in[5] + 0x4787c62a, 12);
	MD5STEP(F1, c, d, a, b, in[6] + 0xa8304613, 17);
	MD5STEP(F1, b, c, d, a, in[7] + 0xfd469501, 22);
	MD5STEP(F1, a, b, c, d, in[8] + 0x698098d8, 7);
	MD5STEP(F1, d, a, b, c, in[9] + 0x8b44f7af, 12);
	MD5STEP(F1, c, d, a, b, in[10] + 0xffff5bb1, 17);
	MD5STEP(F1, b, c, d, a, in[11] + 0x895cd7be, 22);
	MD5STEP(F1, a, b, c, d, in[12] + 0x6b901122, 7);
	MD5STEP(F1, d, a, b, c, in[13] + 0xfd987193, 12);
	MD5STEP(F1, c, d, a, b, in[14] + 0xa679438e, 17);
	MD5STEP(F1, b, c, d, a, in[15] + 0x49b40821, 22);

	MD5STEP(F2, a, b, c, d, in[1] + 0xf61e2562, 5);
	MD5STEP(F2, d, a, b, c, in[6] + 0xc040b340, 9);
	MD5STEP(F2, c, d, a, b, in[11] + 0x265e5a51, 14);
	MD5STEP(F2, b, c, d, a, in[0] + 0xe9b6c7aa, 20);
	MD5STEP(F2, a, b, c, d, in[5] + 0xd62f105d, 5);
	MD5STEP(F2, d, a, b, c, in[10] + 0x02441453, 9);
	MD5STEP(F2, c, d, a, b, in[15] + 0xd8a1e681, 14);
	MD5STEP(F2, b, c, d, a, in[4] + 0xe7d3fbc8, 20);
	MD5STEP(F2, a, b, c, d, in[9] + 0x21e1cde6, 5);
	MD5STEP(F2, d, a, b, c, in[14] + 0xc33707d6, 9);
	MD5STEP(F2, c, d, a, b, in[3] + 0xf4d50d87, 14);
	MD5STEP(F2, b, c, d, a, in[8] + 0x455a14ed, 20);
	MD5STEP(F2, a, b, c, d, in[13] + 0xa9e3e905, 5);
	MD5STEP(F2, d, a, b, c, in[2] + 0xfcefa3f8, 9);
	MD5STEP(F2, c, d, a, b, in[7] + 0x676f02d9, 14);
	MD5STEP(F2, b, c, d, a, in[12] + 0x8d2a4c8a, 20);

	MD5STEP(F3, a, b, c, d, in[5] + 0xfffa3942, 4);
	MD5STEP(F3, d, a, b, c, in[8] + 0x8771f681, 11);
	MD5STEP(F3, c, d, a, b, in[11] + 0x6d9d6122, 16);
	MD5STEP(F3, b, c, d, a, in[14] + 0xfde5380c, 23);
	MD5STEP(F3, a, b, c, d, in[1] + 0xa4beea44, 4);
	MD5STEP(F3, d, a, b, c, in[4] + 0x4bdecfa9, 11);
	MD5STEP(F3, c, d, a, b, in[7] + 0xf6bb4b60, 16);
	MD5STEP(F3, b, c, d, a, in[10] + 0xbebfbc70, 23);
	MD5STEP(F3, a, b, c, d, in[13] + 0x289b7ec6, 4);
	MD5STEP(F3, d, a, b, c, in[0] + 0xeaa127fa, 11);
	MD5STEP(F3, c, d, a, b, in[3] + 0xd4ef3085, 16);
	MD5STEP(F3, b, c, d, a, in[6] + 0x04881d05, 23);
	MD5STEP(F3, a, b, c, d, in[9] + 0xd9d4d039, 4);
	MD5STEP(F3, d, a, b, c, in[12] + 0xe6db99e5, 11);
	MD5STEP(F3, c, d, a, b, in[15] + 0x1fa27cf8, 16);
	MD5STEP(F3, b, c, d, a, in[2] + 0xc4ac5665, 23);

	MD5STEP(F4, a, b, c, d, in[0] + 0xf4292244, 6);
	MD5STEP(F4, d, a, b, c, in[7] + 0x432aff97, 10);
	MD5STEP(F4, c, d, a, b, in[14] + 0xab9423a7, 15);
	MD5STEP(F4, b, c, d, a, in[5] + 0xfc93a039, 21);
	MD5STEP(F4, a, b, c, d, in[12] + 0x655b59c3, 6);
	MD5STEP(F4, d, a, b, c, in[3] + 0x8f0ccc92, 10);
	MD5STEP(F4, c, d, a, b, in[10] + 0xffeff47d, 15);
	MD5STEP(F4, b, c, d, a, in[1] + 0x85845dd1, 21);
	MD5STEP(F4, a, b, c, d, in[8] + 0x6fa87e4f, 6);
	MD5STEP(F4, d, a, b, c, in[15] + 0xfe2ce6e0, 10);
	MD5STEP(F4, c, d, a, b, in[6] + 0xa3014314, 15);
	MD5STEP(F4, b, c, d, a, in[13] + 0x4e0811a1, 21);
	MD5STEP(F4, a, b, c, d, in[4] + 0xf7537e82, 6);
	MD5STEP(F4, d, a, b, c, in[11] + 0xbd3af235, 10);
	MD5STEP(F4, c, d, a, b, in[2] + 0x2ad7d2bb, 15);
	MD5STEP(F4, b, c, d, a, in[9] + 0xeb86d391, 21);

	// Adding the block's result to the old value, instead of replacing it, keeps the compression
	// from being simply run backwards.
	hash[0] += a;
	hash[1] += b;
	hash[2] += c;
	hash[3] += d;
}

// The block's words as the transform reads them: little-endian, whatever the host.
void le32_to_cpu_array(u32 *buf, unsigned int words)
{
	for (unsigned int i = 0; i < words; i++)
		buf[i] = le32_to_cpu(buf[i]);
}

// The conversion happens in the buffer itself, so the block must hold fresh little-endian bytes at
// each call.
void md5_transform_helper(struct md5_state *ctx)
{
	le32_to_cpu_array(ctx->block, MD5_BLOCK_WORDS);
	md5_transform(ctx->hash, ctx->block);
}

struct md5_state *state_of(struct shash_desc *desc) { return (struct md5_state *)shash_desc_ctx(desc); }

int md5_init(struct shash_desc *desc)
{
	struct md5_state *mctx = state_of(desc);
	mctx->hash[0] = MD5_H0;
	mctx->hash[1] = MD5_H1;
	mctx->hash[2] = MD5_H2;
	mctx->hash[3] = MD5_H3;
	mctx->byte_count = 0;
	return 0;
}

int md5_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct md5_state *mctx = state_of(desc);
	// Free room in the block, from 1 to 64, taken before the count grows. With byte_count 70, 70 &
	// 63 is 6, so avail is 58 and new data goes in at offset 6.
	const u32 avail = sizeof(mctx->block) - (u32)(mctx->byte_count & 0x3f);
	mctx->byte_count += len;
	// Strictly greater, so that input which just fills the block is processed now; md5_final
	// counts on a free byte for its 0x80 marker.
	if (avail > len) {
		memcpy((u8 *)mctx->block + (sizeof(mctx->block) - avail), data, len);
		return 0;
	}
	memcpy((u8 *)mctx->block + (sizeof(mctx->block) - avail), data, avail);
	md5_transform_helper(mctx);
	data += avail;
	len -= avail;
	while (len >= sizeof(mctx->block)) {
		memcpy(mctx->block, data, sizeof(mctx->block));
		md5_transform_helper(mctx);
		data += sizeof(mctx->block);
		len -= (unsigned int)sizeof(mctx->block);
	}
	memcpy(mctx->block, data, len);
	return 0;
}

int md5_final(struct shash_desc *desc, u8 *out)
{
	struct md5_state *mctx = state_of(desc);
	const unsigned int offset = (unsigned int)(mctx->byte_count & 0x3f);
	u8 *p = (u8 *)mctx->block + offset;
	// Zero bytes needed between the marker and the length field at byte 56: offset 55 gives 0,
	// offset 56 gives -1.
	int padding = 56 - (int)(offset + 1);
	*p++ = 0x80;
	// The length no longer fits. With offset 60, padding is -5, so 3 zeros fill bytes 61 to 63,
	// and a second block takes 56 zeros and the length.
	if (padding < 0) {
		memset(p, 0x00, (size_t)(padding + (int)sizeof(u64)));
		md5_transform_helper(mctx);
		p = (u8 *)mctx->block;
		padding = 56;
	}
	memset(p, 0, (size_t)padding);
	// The length in bits, low word first. Both words are stored little-endian because the helper
	// converts the whole block back.
	mctx->block[14] = cpu_to_le32((u32)(mctx->byte_count << 3));
	mctx->block[15] = cpu_to_le32((u32)(mctx->byte_count >> 29));
	md5_transform_helper(mctx);
	for (int i = 0; i < MD5_HASH_WORDS; i++)
		put_unaligned_le32(mctx->hash[i], out + 4 * i);
	memzero_explicit(mctx, sizeof(*mctx));
	return 0;
}

int md5_export(struct shash_desc *desc, void *out)
{
	memcpy(out, state_of(desc), sizeof(struct md5_state));
	return 0;
}

int md5_import(struct shash_desc *desc, const void *in)
{
	memcpy(state_of(desc), in, sizeof(struct md5_state));
	return 0;
}

struct shash_alg md5_alg;

} // namespace

int md5_mod_init(void)
{
	md5_alg = {};
	md5_alg.digestsize = MD5_DIGEST_SIZE;
	md5_alg.init = md5_init;
	md5_alg.update = md5_update;
	md5_alg.final = md5_final;
	md5_alg.export_ = md5_export;
	md5_alg.import = md5_import;
	md5_alg.descsize = sizeof(struct md5_state);
	// Must match the number of bytes that md5_export writes and md5_import reads.
	md5_alg.statesize = sizeof(struct md5_state);
	crypto_copy_name(md5_alg.base.cra_name, "md5");
	crypto_copy_name(md5_alg.base.cra_driver_name, "md5-generic");
	md5_alg.base.cra_blocksize = MD5_HMAC_BLOCK_SIZE;
	return crypto_register_shash(&md5_alg);
}
