/* The buffering and padding of SHA-1, SHA-224/256 and SHA-384/512 around a block function, shared by
 * the portable digests and any faster block function: whole blocks go to the function
 * straight from the caller's buffer, only a partial head or tail is copied. */
#ifndef OMBRI_CRYPTO_SHA_BASE_H
#define OMBRI_CRYPTO_SHA_BASE_H

#include <ombri/crypto/hash.h>
#include <ombri/crypto/sha.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

/* Each digest family follows one path: init loads the starting words and zeroes the count,
   do_update feeds whole blocks to the caller's block function, do_finalize pads and runs the last
   one or two blocks, and finish writes the words out and wipes the state. They share the state in
   the descriptor's context, where the fill of the buffer is not stored but taken from the byte
   count modulo the block size. The block function must update the chaining words and leave count
   and buffer alone, or the next step misplaces its data. */
typedef void(sha1_block_fn)(struct sha1_state *sst, u8 const *src, int blocks);
typedef void(sha256_block_fn)(struct sha256_state *sst, u8 const *src, int blocks);
typedef void(sha512_block_fn)(struct sha512_state *sst, u8 const *src, int blocks);

static inline int sha1_base_init(struct shash_desc *desc)
{
	struct sha1_state *sctx = (struct sha1_state *)shash_desc_ctx(desc);
	sctx->state[0] = SHA1_H0;
	sctx->state[1] = SHA1_H1;
	sctx->state[2] = SHA1_H2;
	sctx->state[3] = SHA1_H3;
	sctx->state[4] = SHA1_H4;
	sctx->count = 0;
	return 0;
}

/* Tops up a partial block first, then hashes whole blocks in place, then keeps the rest. With 50
   bytes pending and 100 new ones, 14 complete the buffer, 64 are hashed directly and 22 are kept;
   the count becomes 150, and 150 % 64 is again 22. */
static inline int sha1_base_do_update(struct shash_desc *desc, const u8 *data, unsigned int len,
				      sha1_block_fn *block_fn)
{
	struct sha1_state *sctx = (struct sha1_state *)shash_desc_ctx(desc);
	/* Has to be read before count grows, since it is the fill level left by the previous call. */
	unsigned int partial = (unsigned int)(sctx->count % SHA1_BLOCK_SIZE);
	sctx->count += len;
	if (unlikely(partial + len >= SHA1_BLOCK_SIZE)) {
		if (partial) {
			unsigned int p = SHA1_BLOCK_SIZE - partial;
			memcpy(sctx->buffer + partial, data, p);
			data += p;
			len -= p;
			block_fn(sctx, sctx->buffer, 1);
		}
		int blocks = (int)(len / SHA1_BLOCK_SIZE);
		len %= SHA1_BLOCK_SIZE;
		/* Completing the buffer can use up nearly all input: 20 pending and 50 new bytes leave 6,
		   so there is no whole block to pass on. */
		if (blocks) {
			block_fn(sctx, data, blocks);
			data += blocks * SHA1_BLOCK_SIZE;
		}
		/* The pending bytes have been hashed, so the tail starts at the front of the buffer. */
		partial = 0;
	}
	if (len)
		memcpy(sctx->buffer + partial, data, len);
	return 0;
}

static inline int sha1_base_do_finalize(struct shash_desc *desc, sha1_block_fn *block_fn)
{
	const unsigned int bit_offset = SHA1_BLOCK_SIZE - sizeof(__be64);
	struct sha1_state *sctx = (struct sha1_state *)shash_desc_ctx(desc);
	unsigned int partial = (unsigned int)(sctx->count % SHA1_BLOCK_SIZE);
	/* There is room for this marker, because an update leaves at most 63 bytes pending. */
	sctx->buffer[partial++] = 0x80;
	/* The length field needs the last 8 bytes. With 55 pending bytes the marker makes 56 and one
	   block suffices; with 56 it makes 57, so this block is zero-filled and hashed and the length
	   goes into a second one. */
	if (partial > bit_offset) {
		memset(sctx->buffer + partial, 0x0, SHA1_BLOCK_SIZE - partial);
		partial = 0;
		block_fn(sctx, sctx->buffer, 1);
	}
	memset(sctx->buffer + partial, 0x0, bit_offset - partial);
	/* The padding carries the message length in bits, hence the shift by 3. */
	put_unaligned_be64(sctx->count << 3, sctx->buffer + bit_offset);
	block_fn(sctx, sctx->buffer, 1);
	return 0;
}

static inline int sha1_base_finish(struct shash_desc *desc, u8 *out)
{
	struct sha1_state *sctx = (struct sha1_state *)shash_desc_ctx(desc);
	for (int i = 0; i < SHA1_DIGEST_SIZE / (int)sizeof(__be32); i++)
		put_unaligned_be32(sctx->state[i], out + 4 * i);
	/* The explicit form is not optimised away as a dead store. The state is zero afterwards, so a
	   new hash must start with init. */
	memzero_explicit(sctx, sizeof(*sctx));
	return 0;
}

/* Serves SHA-224 as well, as both use the same state and block size. On return fewer than 64 bytes
   are pending, which the finalize step relies on. */
static inline int sha256_base_do_update(struct shash_desc *desc, const u8 *data, unsigned int len,
					sha256_block_fn *block_fn)
{
	struct sha256_state *sctx = (struct sha256_state *)shash_desc_ctx(desc);
	unsigned int partial = (unsigned int)(sctx->count % SHA256_BLOCK_SIZE);
	sctx->count += len;
	if (unlikely(partial + len >= SHA256_BLOCK_SIZE)) {
		if (partial) {
			unsigned int p = SHA256_BLOCK_SIZE - partial;
			memcpy(sctx->buf + partial, data, p);
			data += p;
			len -= p;
			block_fn(sctx, sctx->buf, 1);
		}
		int blocks = (int)(len / SHA256_BLOCK_SIZE);
		len %= SHA256_BLOCK_SIZE;
		if (blocks) {
			block_fn(sctx, data, blocks);
			data += blocks * SHA256_BLOCK_SIZE;
		}
		partial = 0;
	}
	if (len)
		memcpy(sctx->buf + partial, data, len);
	return 0;
}

/* For the 3-byte message "abc", 0x80 goes to buf[3], zeros fill buf[4] to buf[55], and the bit
   length 24 fills the last 8 bytes, all in one block. */
static inline int sha256_base_do_finalize(struct shash_desc *desc, sha256_block_fn *block_fn)
{
	const unsigned int bit_offset = SHA256_BLOCK_SIZE - sizeof(__be64);
	struct sha256_state *sctx = (struct sha256_state *)shash_desc_ctx(desc);
	unsigned int partial = (unsigned int)(sctx->count % SHA256_BLOCK_SIZE);
	sctx->buf[partial++] = 0x80;
	if (partial > bit_offset) {
		memset(sctx->buf + partial, 0x0, SHA256_BLOCK_SIZE - partial);
		partial = 0;
		block_fn(sctx, sctx->buf, 1);
	}
	memset(sctx->buf + partial, 0x0, bit_offset - partial);
	put_unaligned_be64(sctx->count << 3, sctx->buf + bit_offset);
	block_fn(sctx, sctx->buf, 1);
	return 0;
}

/* The digest size of the transform decides how many state words go out (28 or 32 bytes). */
static inline int sha256_base_finish(struct shash_desc *desc, u8 *out)
{
	unsigned int digest_size = crypto_shash_digestsize(desc->tfm);
	struct sha256_state *sctx = (struct sha256_state *)shash_desc_ctx(desc);
	for (unsigned int i = 0; i < digest_size / sizeof(__be32); i++)
		put_unaligned_be32(sctx->state[i], out + 4 * i);
	memzero_explicit(sctx, sizeof(*sctx));
	return 0;
}

static inline int sha384_base_init(struct shash_desc *desc)
{
	struct sha512_state *sctx = (struct sha512_state *)shash_desc_ctx(desc);
	sctx->state[0] = SHA384_H0;
	sctx->state[1] = SHA384_H1;
	sctx->state[2] = SHA384_H2;
	sctx->state[3] = SHA384_H3;
	sctx->state[4] = SHA384_H4;
	sctx->state[5] = SHA384_H5;
	sctx->state[6] = SHA384_H6;
	sctx->state[7] = SHA384_H7;
	/* Both halves must be cleared, since the high one also goes into the padding. */
	sctx->count[0] = sctx->count[1] = 0;
	return 0;
}

static inline int sha512_base_init(struct shash_desc *desc)
{
	struct sha512_state *sctx = (struct sha512_state *)shash_desc_ctx(desc);
	sctx->state[0] = SHA512_H0;
	sctx->state[1] = SHA512_H1;
	sctx->state[2] = SHA512_H2;
	sctx->state[3] = SHA512_H3;
	sctx->state[4] = SHA512_H4;
	sctx->state[5] = SHA512_H5;
	sctx->state[6] = SHA512_H6;
	sctx->state[7] = SHA512_H7;
	sctx->count[0] = sctx->count[1] = 0;
	return 0;
}

static inline int sha512_base_do_update(struct shash_desc *desc, const u8 *data, unsigned int len,
					sha512_block_fn *block_fn)
{
	struct sha512_state *sctx = (struct sha512_state *)shash_desc_ctx(desc);
	/* The low half is enough, because 2^64 is a multiple of 128. */
	unsigned int partial = (unsigned int)(sctx->count[0] % SHA512_BLOCK_SIZE);
	sctx->count[0] += len;
	/* An unsigned sum smaller than its addend has wrapped: 2^64 - 10 plus 30 gives 20, below 30,
	   so one is carried. */
	if (sctx->count[0] < len)
		sctx->count[1]++;
	if (unlikely(partial + len >= SHA512_BLOCK_SIZE)) {
		if (partial) {
			unsigned int p = SHA512_BLOCK_SIZE - partial;
			memcpy(sctx->buf + partial, data, p);
			data += p;
			len -= p;
			block_fn(sctx, sctx->buf, 1);
		}
		int blocks = (int)(len / SHA512_BLOCK_SIZE);
		len %= SHA512_BLOCK_SIZE;
		if (blocks) {
			block_fn(sctx, data, blocks);
			data += blocks * SHA512_BLOCK_SIZE;
		}
		partial = 0;
	}
	if (len)
		memcpy(sctx->buf + partial, data, len);
	return 0;
}

static inline int sha512_base_do_finalize(struct shash_desc *desc, sha512_block_fn *block_fn)
{
	/* The length field is 16 bytes here, so it starts at 112: 111 pending bytes still fit in one
	   block, 112 need two. */
	const unsigned int bit_offset = SHA512_BLOCK_SIZE - 2 * sizeof(__be64);
	struct sha512_state *sctx = (struct sha512_state *)shash_desc_ctx(desc);
	unsigned int partial = (unsigned int)(sctx->count[0] % SHA512_BLOCK_SIZE);
	sctx->buf[partial++] = 0x80;
	if (partial > bit_offset) {
		memset(sctx->buf + partial, 0x0, SHA512_BLOCK_SIZE - partial);
		partial = 0;
		block_fn(sctx, sctx->buf, 1);
	}
	memset(sctx->buf + partial, 0x0, bit_offset - partial);
	/* Multiplies the 128-bit count by 8; the top three bits of the low half move into the high
	   word. A count of 2^61 bytes gives high word 1 and low word 0. */
	put_unaligned_be64(sctx->count[1] << 3 | sctx->count[0] >> 61, sctx->buf + bit_offset);
	put_unaligned_be64(sctx->count[0] << 3, sctx->buf + bit_offset + 8);
	block_fn(sctx, sctx->buf, 1);
	return 0;
}

static inline int sha512_base_finish(struct shash_desc *desc, u8 *out)
{
	unsigned int digest_size = crypto_shash_digestsize(desc->tfm);
	struct sha512_state *sctx = (struct sha512_state *)shash_desc_ctx(desc);
	/* Counts the remaining bytes down by 8, so 48 gives six words and 64 gives eight. The digest
	   size must be a multiple of 8 for the unsigned value to reach exactly 0. */
	for (unsigned int i = 0; digest_size > 0; i++, digest_size -= sizeof(__be64))
		put_unaligned_be64(sctx->state[i], out + 8 * i);
	memzero_explicit(sctx, sizeof(*sctx));
	return 0;
}

#endif
