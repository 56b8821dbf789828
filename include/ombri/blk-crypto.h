/* Inline encryption of bios: keys, the encryption context a bio carries (its key and the
 * data-unit number of its first data unit), and the calls of the layers that attach them.
 * At submission the device's engine takes the bio when it can, the software fallback
 * otherwise, so the bytes on the medium are the same either way. */
#ifndef OMBRI_BLK_CRYPTO_H
#define OMBRI_BLK_CRYPTO_H

#include <ombri/blk_types.h>
#include <ombri/gfp.h>
#include <ombri/keyslot-manager.h>
#include <ombri/types.h>

#define BLK_CRYPTO_MAX_KEY_SIZE 64
#define BLK_CRYPTO_MAX_WRAPPED_KEY_SIZE 128
#define BLK_CRYPTO_MAX_IV_SIZE 32
#define BLK_CRYPTO_DUN_ARRAY_SIZE (BLK_CRYPTO_MAX_IV_SIZE / 8)
#define BLK_CRYPTO_KEY_HASH_MASK 0xffffff
#define BLK_CRYPTO_KEY_DUN_BYTES_SHIFT 24

struct request;
struct request_queue;

struct blk_crypto_mode {
	const char *cipher_name;
	unsigned int key_size;
	unsigned int iv_size;
};

struct blk_crypto_key {
	enum blk_crypto_mode_num crypto_mode;
	unsigned int data_unit_size;
	unsigned int data_unit_size_bits;
	unsigned int size;
	/* Low 24 bits a keyed hash of the bytes, high 8 the DUN width in bytes. */
	unsigned int hash;
	bool is_hw_wrapped;
	u8 raw[BLK_CRYPTO_MAX_WRAPPED_KEY_SIZE];
};

struct bio_crypt_ctx {
	const struct blk_crypto_key *bc_key;
	int bc_keyslot;
	/* One 256-bit number, least significant word first. */
	u64 bc_dun[BLK_CRYPTO_DUN_ARRAY_SIZE];
	struct keyslot_manager *bc_ksm;
};

static inline unsigned int blk_crypto_key_hash(const struct blk_crypto_key *key)
{
	return key->hash & BLK_CRYPTO_KEY_HASH_MASK;
}
static inline unsigned int blk_crypto_key_dun_bytes(const struct blk_crypto_key *key)
{
	return key->hash >> BLK_CRYPTO_KEY_DUN_BYTES_SHIFT;
}
static inline void blk_crypto_key_set_hash_and_dun_bytes(struct blk_crypto_key *key, u32 hash, unsigned int dun_bytes)
{
	key->hash = (dun_bytes << BLK_CRYPTO_KEY_DUN_BYTES_SHIFT) | (hash & BLK_CRYPTO_KEY_HASH_MASK);
}

static inline bool bio_has_crypt_ctx(const struct bio *bio) { return bio->bi_crypt_context != nullptr; }

__BEGIN_DECLS
extern const struct blk_crypto_mode blk_crypto_mode_table[BLK_ENCRYPTION_MODE_MAX];
/* The fallback's manager: a context holding it belongs to the fallback. */
extern struct keyslot_manager *blk_crypto_fallback_ksm;

int bio_crypt_ctx_init(void);
struct bio_crypt_ctx *bio_crypt_alloc_ctx(gfp_t gfp_mask);
void bio_crypt_set_ctx(struct bio *bio, const struct blk_crypto_key *key, const u64 dun[BLK_CRYPTO_DUN_ARRAY_SIZE],
		       gfp_t gfp_mask);
void bio_crypt_free_ctx(struct bio *bio);
/* 0, or -ENOMEM when the context cannot be copied (only without sleeping). */
[[nodiscard]] int bio_crypt_clone(struct bio *dst, struct bio *src, gfp_t gfp_mask);
void bio_crypt_advance(struct bio *bio, unsigned int bytes);
void bio_crypt_dun_increment(u64 dun[BLK_CRYPTO_DUN_ARRAY_SIZE], u64 inc);
bool bio_crypt_dun_is_contiguous(const struct bio_crypt_ctx *bc, unsigned int bytes,
				 const u64 next_dun[BLK_CRYPTO_DUN_ARRAY_SIZE]);
bool bio_crypt_ctx_compatible(struct bio *b_1, struct bio *b_2);
bool bio_crypt_ctx_mergeable(struct bio *b_1, unsigned int b1_bytes, struct bio *b_2);
bool bio_crypt_should_process(struct request *rq);
[[nodiscard]] int bio_crypt_ctx_acquire_keyslot(struct bio_crypt_ctx *bc, struct keyslot_manager *ksm);
void bio_crypt_ctx_release_keyslot(struct bio_crypt_ctx *bc);

int blk_crypto_submit_bio(struct bio **bio_ptr);
bool blk_crypto_endio(struct bio *bio);
int blk_crypto_init_key(struct blk_crypto_key *blk_key, const u8 *raw_key, unsigned int raw_key_size,
			bool is_hw_wrapped, enum blk_crypto_mode_num crypto_mode, unsigned int dun_bytes,
			unsigned int data_unit_size);
int blk_crypto_start_using_mode(enum blk_crypto_mode_num crypto_mode, unsigned int dun_bytes,
				unsigned int data_unit_size, bool is_hw_wrapped_key, struct request_queue *q);
int blk_crypto_evict_key(struct request_queue *q, const struct blk_crypto_key *key);

/* The software fallback. */
int blk_crypto_fallback_init(void);
int blk_crypto_fallback_prepare_mode(enum blk_crypto_mode_num mode_num);
int blk_crypto_fallback_handle_bio(struct bio **bio_ptr);
bool blk_crypto_fallback_queue_decrypt(struct bio *bio);
int blk_crypto_fallback_evict(const struct blk_crypto_key *key);
__END_DECLS

static inline bool bio_crypt_ctx_is_fallback(const struct bio_crypt_ctx *bc)
{
	return bc && bc->bc_ksm && bc->bc_ksm == blk_crypto_fallback_ksm;
}

#endif
