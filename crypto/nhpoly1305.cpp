// "nhpoly1305": NH compresses each 1024-byte chunk to 32 bytes straight from the caller's
// buffer, and only those 32 bytes go through Poly1305 (with no final addition of a key
// half), which makes it fast. The helpers take the NH function so that a faster one can
// share the buffering and the Poly1305 part.
#include "internal.h"

#include <ombri/crypto/hash.h>
#include <ombri/crypto/nhpoly1305.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

namespace {

// Hashes a message in two layers: NH sums products of message words and key words, and Poly1305
// then absorbs the NH result of each chunk. crypto_nhpoly1305_update_helper cuts the input into
// 16-byte units, holding back an incomplete one in the state's buffer, and nhpoly1305_units runs
// NH over the units and passes finished chunks to process_nh_hash_value. The state also carries
// the open chunk's running sums and how many of its bytes are still to come. The key must be set
// first, then init, any number of updates, and final, with the same NH function throughout.
void nh_generic(const u32 *key, const u8 *message, size_t message_len, __le64 hash[NH_NUM_PASSES])
{
	u64 sums[4] = {0, 0, 0, 0};
	while (message_len) {
		u32 m0 = get_unaligned_le32(message + 0);
		u32 m1 = get_unaligned_le32(message + 4);
		u32 m2 = get_unaligned_le32(message + 8);
		u32 m3 = get_unaligned_le32(message + 12);
		for (int p = 0; p < NH_NUM_PASSES; p++) {
			// Each pass reads the same message against a key window 4 words further on. In the
			// last unit of a chunk, at key word 252, pass 3 reads up to word 267, so the key is
			// longer than the chunk.
			const u32 *k = key + 4 * p;
			// The key additions wrap at 32 bits before the product is widened to 64, and the sums
			// wrap at 64 bits; a faster NH function has to do the same.
			sums[p] += (u64)(u32)(m0 + k[0]) * (u32)(m2 + k[2]);
			sums[p] += (u64)(u32)(m1 + k[1]) * (u32)(m3 + k[3]);
		}
		key += NH_MESSAGE_UNIT / sizeof(key[0]);
		message += NH_MESSAGE_UNIT;
		// Reaches zero only if the length is a multiple of the unit; the callers pass whole units.
		message_len -= NH_MESSAGE_UNIT;
	}
	for (int p = 0; p < NH_NUM_PASSES; p++)
		hash[p] = cpu_to_le64(sums[p]);
}

struct nhpoly1305_state *state_of(struct shash_desc *desc) { return (struct nhpoly1305_state *)shash_desc_ctx(desc); }
const struct nhpoly1305_key *key_of(struct shash_desc *desc)
{
	return (const struct nhpoly1305_key *)crypto_shash_ctx(desc->tfm);
}

// A finished chunk's NH result into Poly1305: two blocks, each with the 2^128 bit.
void process_nh_hash_value(struct nhpoly1305_state *state, const struct nhpoly1305_key *key)
{
	u8 value[NH_HASH_BYTES];
	for (int p = 0; p < NH_NUM_PASSES; p++)
		put_unaligned_le64(le64_to_cpu(state->nh_hash[p]), value + 8 * p);
	poly1305_core_blocks(&state->poly_state, &key->poly_key, value, NH_HASH_BYTES / POLY1305_BLOCK_SIZE);
}

// Whole units, straight from the source; a chunk may be spread over several calls.
void nhpoly1305_units(struct nhpoly1305_state *state, const struct nhpoly1305_key *key, const u8 *src,
		      unsigned int srclen, nh_t nh_fn)
{
	// srclen must be a non-zero multiple of 16. Each turn stops at the chunk's end, so a long
	// input is split there.
	do {
		unsigned int bytes;
		// Zero means that no chunk is open, so this call's sums replace the old ones.
		if (state->nh_remaining == 0) {
			bytes = srclen < NH_MESSAGE_BYTES ? srclen : (unsigned int)NH_MESSAGE_BYTES;
			nh_fn(key->nh_key, src, bytes, state->nh_hash);
			state->nh_remaining = (unsigned int)NH_MESSAGE_BYTES - bytes;
		} else {
			__le64 tmp_hash[NH_NUM_PASSES];
			// The key position follows the position in the chunk. After 48 bytes, nh_remaining is
			// 976, pos is 48 and NH resumes at key word 12.
			unsigned int pos = (unsigned int)NH_MESSAGE_BYTES - state->nh_remaining;
			bytes = srclen < state->nh_remaining ? srclen : state->nh_remaining;
			nh_fn(&key->nh_key[pos / 4], src, bytes, tmp_hash);
			// NH is a plain sum over units, so adding the parts gives the same result as one call
			// over the whole chunk.
			for (int i = 0; i < NH_NUM_PASSES; i++)
				state->nh_hash[i] =
					cpu_to_le64(le64_to_cpu(state->nh_hash[i]) + le64_to_cpu(tmp_hash[i]));
			state->nh_remaining -= bytes;
		}
		if (state->nh_remaining == 0)
			process_nh_hash_value(state, key);
		src += bytes;
		srclen -= bytes;
	} while (srclen);
}

struct shash_alg nhpoly1305_alg;

} // namespace

int crypto_nhpoly1305_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	struct nhpoly1305_key *ctx = (struct nhpoly1305_key *)crypto_shash_ctx(tfm);
	// Checked before anything is written, so a wrong length leaves the old key in place.
	if (keylen != NHPOLY1305_KEY_SIZE)
		return -EINVAL;
	// The first 16 bytes are the Poly1305 key; the rest are the NH key, read as little-endian
	// words.
	poly1305_core_setkey(&ctx->poly_key, key);
	key += POLY1305_BLOCK_SIZE;
	for (unsigned int i = 0; i < NH_KEY_WORDS; i++)
		ctx->nh_key[i] = get_unaligned_le32(key + i * sizeof(u32));
	return 0;
}
EXPORT_SYMBOL(crypto_nhpoly1305_setkey);

int crypto_nhpoly1305_init(struct shash_desc *desc)
{
	struct nhpoly1305_state *state = state_of(desc);
	poly1305_core_init(&state->poly_state);
	state->buflen = 0;
	state->nh_remaining = 0;
	return 0;
}
EXPORT_SYMBOL(crypto_nhpoly1305_init);

int crypto_nhpoly1305_update_helper(struct shash_desc *desc, const u8 *src, unsigned int srclen, nh_t nh_fn)
{
	struct nhpoly1305_state *state = state_of(desc);
	const struct nhpoly1305_key *key = key_of(desc);
	if (state->buflen) {
		unsigned int bytes = (unsigned int)NH_MESSAGE_UNIT - state->buflen;
		if (bytes > srclen)
			bytes = srclen;
		memcpy(&state->buffer[state->buflen], src, bytes);
		state->buflen += bytes;
		// Still no whole unit, and all of the input is already in the buffer.
		if (state->buflen < NH_MESSAGE_UNIT)
			return 0;
		nhpoly1305_units(state, key, state->buffer, NH_MESSAGE_UNIT, nh_fn);
		state->buflen = 0;
		src += bytes;
		srclen -= bytes;
	}
	if (srclen >= NH_MESSAGE_UNIT) {
		// Rounds down to whole units: 100 bytes give 96 here and leave 4 for the buffer.
		unsigned int bytes = srclen & ~(unsigned int)(NH_MESSAGE_UNIT - 1);
		nhpoly1305_units(state, key, src, bytes, nh_fn);
		src += bytes;
		srclen -= bytes;
	}
	if (srclen) {
		memcpy(state->buffer, src, srclen);
		state->buflen = srclen;
	}
	return 0;
}
EXPORT_SYMBOL(crypto_nhpoly1305_update_helper);

int crypto_nhpoly1305_update(struct shash_desc *desc, const u8 *src, unsigned int srclen)
{
	return crypto_nhpoly1305_update_helper(desc, src, srclen, nh_generic);
}
EXPORT_SYMBOL(crypto_nhpoly1305_update);

int crypto_nhpoly1305_final_helper(struct shash_desc *desc, u8 *dst, nh_t nh_fn)
{
	struct nhpoly1305_state *state = state_of(desc);
	const struct nhpoly1305_key *key = key_of(desc);
	if (state->buflen) {
		// NH takes whole units only, so the last one is filled up with zeros.
		memset(&state->buffer[state->buflen], 0, NH_MESSAGE_UNIT - state->buflen);
		nhpoly1305_units(state, key, state->buffer, NH_MESSAGE_UNIT, nh_fn);
	}
	// An unfinished chunk's sums have not reached Poly1305 yet; a finished one was passed on when
	// its last unit came in.
	if (state->nh_remaining)
		process_nh_hash_value(state, key);
	poly1305_core_emit(&state->poly_state, dst);
	return 0;
}
EXPORT_SYMBOL(crypto_nhpoly1305_final_helper);

int crypto_nhpoly1305_final(struct shash_desc *desc, u8 *dst)
{
	return crypto_nhpoly1305_final_helper(desc, dst, nh_generic);
}
EXPORT_SYMBOL(crypto_nhpoly1305_final);

int nhpoly1305_mod_init(void)
{
	nhpoly1305_alg = {};
	crypto_copy_name(nhpoly1305_alg.base.cra_name, "nhpoly1305");
	crypto_copy_name(nhpoly1305_alg.base.cra_driver_name, "nhpoly1305-generic");
	nhpoly1305_alg.base.cra_priority = 100;
	nhpoly1305_alg.base.cra_ctxsize = sizeof(struct nhpoly1305_key);
	nhpoly1305_alg.digestsize = POLY1305_DIGEST_SIZE;
	nhpoly1305_alg.init = crypto_nhpoly1305_init;
	nhpoly1305_alg.update = crypto_nhpoly1305_update;
	nhpoly1305_alg.final = crypto_nhpoly1305_final;
	nhpoly1305_alg.setkey = crypto_nhpoly1305_setkey;
	nhpoly1305_alg.descsize = sizeof(struct nhpoly1305_state);
	return crypto_register_shash(&nhpoly1305_alg);
}
