/* NHPoly1305, Adiantum's hash of the bulk: NH over 1024-byte chunks, each chunk's 32-byte
 * result absorbed by Poly1305, whose accumulator is the output. */
#ifndef OMBRI_CRYPTO_NHPOLY1305_H
#define OMBRI_CRYPTO_NHPOLY1305_H

#include <ombri/crypto/poly1305.h>
#include <ombri/types.h>

/* The sizes follow from the stride, pass and stride-count values, so changing one of those moves
   the others, and the assertions stop the build when a total or a layout shifts. A hash runs
   through init, any number of updates and final, with its progress kept in nhpoly1305_state. The
   helper variants take the NH routine as an argument, so the same buffering can serve different
   implementations of it. */
#define NH_PAIR_STRIDE 2
#define NH_MESSAGE_UNIT (NH_PAIR_STRIDE * 2 * sizeof(u32))
#define NH_NUM_PASSES 4
#define NH_HASH_BYTES (NH_NUM_PASSES * sizeof(u64))
#define NH_NUM_STRIDES 64
#define NH_MESSAGE_WORDS (NH_PAIR_STRIDE * 2 * NH_NUM_STRIDES)
#define NH_MESSAGE_BYTES (NH_MESSAGE_WORDS * sizeof(u32))
/* Each pass after the first needs only 4 more key words, as the passes use overlapping, shifted
   stretches of the key: 256 + 4 * 3 = 268. */
#define NH_KEY_WORDS (NH_MESSAGE_WORDS + NH_PAIR_STRIDE * 2 * (NH_NUM_PASSES - 1))
#define NH_KEY_BYTES (NH_KEY_WORDS * sizeof(u32))
#define NHPOLY1305_KEY_SIZE (POLY1305_BLOCK_SIZE + NH_KEY_BYTES)
static_assert(NH_MESSAGE_BYTES == 1024 && NH_KEY_WORDS == 268 && NHPOLY1305_KEY_SIZE == 1088);

/* Four bytes larger than the 1088-byte raw key, because 16 of its bytes are spread over five
   32-bit limbs. */
struct nhpoly1305_key {
	struct poly1305_key poly_key;
	u32 nh_key[NH_KEY_WORDS];
};
static_assert(sizeof(struct nhpoly1305_key) == 1092);

/* The fields before nh_hash take 20 + 16 + 4 + 4 = 44 bytes, padded to 48 for its 8-byte
   alignment; 32 more make 80. */
struct nhpoly1305_state {
	struct poly1305_state poly_state;
	u8 buffer[NH_MESSAGE_UNIT];
	unsigned int buflen;
	unsigned int nh_remaining;
	__le64 nh_hash[NH_NUM_PASSES];
};
static_assert(sizeof(struct nhpoly1305_state) == 80);

typedef void (*nh_t)(const u32 *key, const u8 *message, size_t message_len, __le64 hash[NH_NUM_PASSES]);

struct crypto_shash;
struct shash_desc;

__BEGIN_DECLS
int crypto_nhpoly1305_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
int crypto_nhpoly1305_init(struct shash_desc *desc);
int crypto_nhpoly1305_update(struct shash_desc *desc, const u8 *src, unsigned int srclen);
int crypto_nhpoly1305_update_helper(struct shash_desc *desc, const u8 *src, unsigned int srclen, nh_t nh_fn);
int crypto_nhpoly1305_final(struct shash_desc *desc, u8 *dst);
int crypto_nhpoly1305_final_helper(struct shash_desc *desc, u8 *dst, nh_t nh_fn);
__END_DECLS

#endif
