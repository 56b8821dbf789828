// Keys, bio encryption contexts and the two steps of a bio's road that concern them: at
// submission the device's engine takes a key slot for the bio, or the software fallback
// takes the bio; at completion the slot is released, or the fallback decrypts first.
#include <ombri/bio.h>
#include <ombri/blk-crypto.h>
#include <ombri/blkdev.h>
#include <ombri/bug.h>
#include <ombri/export.h>
#include <ombri/genhd.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/mm.h>
#include <ombri/mempool.h>
#include <ombri/moduleparam.h>
#include <ombri/once.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/siphash.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include "blk-crypto-internal.h"

extern "C" const struct blk_crypto_mode blk_crypto_mode_table[BLK_ENCRYPTION_MODE_MAX] = {
	{nullptr, 0, 0},			  // BLK_ENCRYPTION_MODE_INVALID
	{"xts(aes)", 64, 16},			  // BLK_ENCRYPTION_MODE_AES_256_XTS
	{"essiv(cbc(aes),sha256)", 16, 16},	  // BLK_ENCRYPTION_MODE_AES_128_CBC_ESSIV
	{"adiantum(xchacha12,aes)", 32, 32}, // BLK_ENCRYPTION_MODE_ADIANTUM
};

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "bio_crypt_ctx."
// Contexts held in reserve, so that submitters that may sleep never fail for want of one.
static int num_prealloc_crypt_ctxs = 128;
module_param(num_prealloc_crypt_ctxs, int, 0444);

static struct kmem_cache *bio_crypt_ctx_cache;
static mempool_t *bio_crypt_ctx_pool;

extern "C" int bio_crypt_ctx_init(void)
{
	bio_crypt_ctx_cache = kmem_cache_create("bio_crypt_ctx", sizeof(struct bio_crypt_ctx), 8, 0, nullptr);
	if (!bio_crypt_ctx_cache)
		return -ENOMEM;
	bio_crypt_ctx_pool = mempool_create_slab_pool(num_prealloc_crypt_ctxs, bio_crypt_ctx_cache);
	if (!bio_crypt_ctx_pool)
		return -ENOMEM;
	return 0;
}

extern "C" struct bio_crypt_ctx *bio_crypt_alloc_ctx(gfp_t gfp_mask)
{
	return (struct bio_crypt_ctx *)mempool_alloc(bio_crypt_ctx_pool, gfp_mask);
}
EXPORT_SYMBOL_GPL(bio_crypt_alloc_ctx);

extern "C" void bio_crypt_set_ctx(struct bio *bio, const struct blk_crypto_key *key,
				  const u64 dun[BLK_CRYPTO_DUN_ARRAY_SIZE], gfp_t gfp_mask)
{
	struct bio_crypt_ctx *bc = bio_crypt_alloc_ctx(gfp_mask);
	bc->bc_key = key;
	memcpy(bc->bc_dun, dun, sizeof(bc->bc_dun));
	bc->bc_ksm = nullptr;
	bc->bc_keyslot = -1;
	bio->bi_crypt_context = bc;
}
EXPORT_SYMBOL_GPL(bio_crypt_set_ctx);

extern "C" void bio_crypt_free_ctx(struct bio *bio)
{
	struct bio_crypt_ctx *bc = bio->bi_crypt_context;
	if (!bc)
		return;
	// A bio the fallback owns carries the fallback's record, which has a pool of its own.
	if (bio_crypt_ctx_is_fallback(bc))
		blk_crypto_fallback_free_ctx(bc);
	else
		mempool_free(bc, bio_crypt_ctx_pool);
	bio->bi_crypt_context = nullptr;
}

extern "C" int bio_crypt_clone(struct bio *dst, struct bio *src, gfp_t gfp_mask)
{
	dst->bi_skip_dm_default_key = src->bi_skip_dm_default_key;
	const struct bio_crypt_ctx *sbc = src->bi_crypt_context;
	// A bio the fallback decrypts at completion is decrypted once: its copies carry nothing.
	if (!sbc || bio_crypt_ctx_is_fallback(sbc))
		return 0;
	// Without its context a copy would reach the medium in plain text: no copy then.
	struct bio_crypt_ctx *bc = bio_crypt_alloc_ctx(gfp_mask);
	if (!bc)
		return -ENOMEM;
	*bc = *sbc;
	dst->bi_crypt_context = bc;
	if (bc->bc_keyslot >= 0)
		keyslot_manager_get_slot(bc->bc_ksm, (unsigned int)bc->bc_keyslot);
	return 0;
}
EXPORT_SYMBOL_GPL(bio_crypt_clone);

extern "C" void bio_crypt_dun_increment(u64 dun[BLK_CRYPTO_DUN_ARRAY_SIZE], u64 inc)
{
	for (int i = 0; inc && i < BLK_CRYPTO_DUN_ARRAY_SIZE; i++) {
		dun[i] += inc;
		// A wrap of this word carries one into the next.
		inc = dun[i] < inc ? 1 : 0;
	}
}

extern "C" void bio_crypt_advance(struct bio *bio, unsigned int bytes)
{
	struct bio_crypt_ctx *bc = bio->bi_crypt_context;
	if (!bc)
		return;
	bio_crypt_dun_increment(bc->bc_dun, bytes >> bc->bc_key->data_unit_size_bits);
}

extern "C" bool bio_crypt_dun_is_contiguous(const struct bio_crypt_ctx *bc, unsigned int bytes,
					    const u64 next_dun[BLK_CRYPTO_DUN_ARRAY_SIZE])
{
	u64 dun[BLK_CRYPTO_DUN_ARRAY_SIZE];
	memcpy(dun, bc->bc_dun, sizeof(dun));
	bio_crypt_dun_increment(dun, bytes >> bc->bc_key->data_unit_size_bits);
	for (int i = 0; i < BLK_CRYPTO_DUN_ARRAY_SIZE; i++)
		if (dun[i] != next_dun[i])
			return false;
	return true;
}

// Records are compared by address: equal bytes in two records are two keys to their owners.
extern "C" bool bio_crypt_ctx_compatible(struct bio *b_1, struct bio *b_2)
{
	struct bio_crypt_ctx *bc1 = b_1->bi_crypt_context, *bc2 = b_2->bi_crypt_context;
	if (!bc1 && !bc2)
		return true;
	return bc1 && bc2 && bc1->bc_key == bc2->bc_key;
}

extern "C" bool bio_crypt_ctx_mergeable(struct bio *b_1, unsigned int b1_bytes, struct bio *b_2)
{
	if (!bio_crypt_ctx_compatible(b_1, b_2))
		return false;
	if (!b_1->bi_crypt_context)
		return true;
	return bio_crypt_dun_is_contiguous(b_1->bi_crypt_context, b1_bytes, b_2->bi_crypt_context->bc_dun);
}

extern "C" bool bio_crypt_should_process(struct request *rq)
{
	struct bio *bio = rq->bio;
	if (!bio || !bio->bi_crypt_context)
		return false;
	return bio->bi_crypt_context->bc_ksm == rq->q->ksm;
}
EXPORT_SYMBOL_GPL(bio_crypt_should_process);

extern "C" int bio_crypt_ctx_acquire_keyslot(struct bio_crypt_ctx *bc, struct keyslot_manager *ksm)
{
	int slot = keyslot_manager_get_slot_for_key(ksm, bc->bc_key);
	if (slot < 0)
		return slot;
	bc->bc_keyslot = slot;
	bc->bc_ksm = ksm;
	return 0;
}

extern "C" void bio_crypt_ctx_release_keyslot(struct bio_crypt_ctx *bc)
{
	keyslot_manager_put_slot(bc->bc_ksm, (unsigned int)bc->bc_keyslot);
	bc->bc_ksm = nullptr;
	bc->bc_keyslot = -1;
}

// Every single-page segment must hold whole data units at a data-unit boundary: an engine
// works on data units, never on parts of them.
static bool bio_crypt_check_alignment(struct bio *bio)
{
	unsigned int mask = bio->bi_crypt_context->bc_key->data_unit_size - 1;
	struct bio_vec bv;
	struct bvec_iter iter;
	bio_for_each_segment(bv, bio, iter) {
		if ((bv.bv_len | bv.bv_offset) & mask)
			return false;
	}
	return true;
}

static bool blk_crypto_queue_supports(struct request_queue *q, const struct blk_crypto_key *key)
{
	return keyslot_manager_crypto_mode_supported(q->ksm, key->crypto_mode, blk_crypto_key_dun_bytes(key),
						     key->data_unit_size, key->is_hw_wrapped);
}

static bool blk_crypto_acquire_failed_told;

extern "C" int blk_crypto_submit_bio(struct bio **bio_ptr)
{
	struct bio *bio = *bio_ptr;
	struct bio_crypt_ctx *bc = bio->bi_crypt_context;
	if (!bc || !bio_has_data(bio))
		return 0;
	if (bio_crypt_ctx_is_fallback(bc))
		return 0;
	if (!bio_crypt_check_alignment(bio)) {
		bio->bi_status = BLK_STS_IOERR;
		bio_endio(bio);
		return -EIO;
	}

	struct request_queue *q = bio->bi_disk->queue;
	if (bc->bc_ksm) {
		if (bc->bc_ksm == q->ksm)
			return 0;
		// The bio moved to a device with another engine: its slot is of no use there.
		bio_crypt_ctx_release_keyslot(bc);
	}
	if (blk_crypto_queue_supports(q, bc->bc_key)) {
		int err = bio_crypt_ctx_acquire_keyslot(bc, q->ksm);
		if (!err)
			return 0;
		if (!blk_crypto_acquire_failed_told) {
			blk_crypto_acquire_failed_told = true;
			pr_warn("blk-crypto: Failed to acquire keyslot for %s (err=%d).  Falling back to crypto API.\n",
				bio->bi_disk->disk_name, err);
		}
	}

	int err = blk_crypto_fallback_handle_bio(bio_ptr);
	if (err)
		bio_endio(*bio_ptr);
	return err;
}

extern "C" bool blk_crypto_endio(struct bio *bio)
{
	struct bio_crypt_ctx *bc = bio->bi_crypt_context;
	if (!bc)
		return true;
	if (bio_crypt_ctx_is_fallback(bc))
		return !blk_crypto_fallback_queue_decrypt(bio);
	if (bc->bc_keyslot >= 0)
		bio_crypt_ctx_release_keyslot(bc);
	return true;
}

static siphash_key_t blk_crypto_hash_key;

static void blk_crypto_draw_hash_key(siphash_key_t *key) { get_random_bytes(key, sizeof(*key)); }

extern "C" int blk_crypto_init_key(struct blk_crypto_key *blk_key, const u8 *raw_key, unsigned int raw_key_size,
				   bool is_hw_wrapped, enum blk_crypto_mode_num crypto_mode, unsigned int dun_bytes,
				   unsigned int data_unit_size)
{
	memset(blk_key, 0, sizeof(*blk_key));
	if ((unsigned int)crypto_mode >= BLK_ENCRYPTION_MODE_MAX)
		return -EINVAL;
	// The empty entry has a key size of 0: no key is of that mode.
	const struct blk_crypto_mode *mode = &blk_crypto_mode_table[crypto_mode];
	if (!mode->key_size)
		return -EINVAL;
	if (is_hw_wrapped) {
		if (raw_key_size < mode->key_size || raw_key_size > BLK_CRYPTO_MAX_WRAPPED_KEY_SIZE)
			return -EINVAL;
	} else if (raw_key_size != mode->key_size) {
		return -EINVAL;
	}
	if (dun_bytes == 0 || dun_bytes > BLK_CRYPTO_MAX_IV_SIZE)
		return -EINVAL;
	if (!is_power_of_2(data_unit_size))
		return -EINVAL;

	blk_key->crypto_mode = crypto_mode;
	blk_key->data_unit_size = data_unit_size;
	blk_key->data_unit_size_bits = (unsigned int)ilog2(data_unit_size);
	blk_key->size = raw_key_size;
	blk_key->is_hw_wrapped = is_hw_wrapped;
	memcpy(blk_key->raw, raw_key, raw_key_size);

	// Keyed with a secret of this boot, the bucket a key falls in says nothing of its bytes.
	DO_ONCE(blk_crypto_draw_hash_key, &blk_crypto_hash_key);
	u32 hash = (u32)siphash(raw_key, raw_key_size, &blk_crypto_hash_key);
	blk_crypto_key_set_hash_and_dun_bytes(blk_key, hash, dun_bytes);
	return 0;
}
EXPORT_SYMBOL_GPL(blk_crypto_init_key);

static bool blk_crypto_no_wrapped_told;

extern "C" int blk_crypto_start_using_mode(enum blk_crypto_mode_num crypto_mode, unsigned int dun_bytes,
					   unsigned int data_unit_size, bool is_hw_wrapped_key, struct request_queue *q)
{
	if (keyslot_manager_crypto_mode_supported(q->ksm, crypto_mode, dun_bytes, data_unit_size, is_hw_wrapped_key))
		return 0;
	if (is_hw_wrapped_key) {
		if (!blk_crypto_no_wrapped_told) {
			blk_crypto_no_wrapped_told = true;
			pr_warn("blk-crypto: hardware doesn't support wrapped keys\n");
		}
		return -EOPNOTSUPP;
	}
	return blk_crypto_fallback_prepare_mode(crypto_mode);
}
EXPORT_SYMBOL_GPL(blk_crypto_start_using_mode);

extern "C" int blk_crypto_evict_key(struct request_queue *q, const struct blk_crypto_key *key)
{
	if (q->ksm && blk_crypto_queue_supports(q, key))
		return keyslot_manager_evict_key(q->ksm, key);
	return blk_crypto_fallback_evict(key);
}
EXPORT_SYMBOL_GPL(blk_crypto_evict_key);
