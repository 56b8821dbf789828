// The software engine behind inline encryption: when a device cannot take a bio's key, writes
// are encrypted at submission into bounce pages and reads are decrypted in place after they
// complete, with the crypto API's ciphers. Its own key-slot manager holds sets of cipher
// transforms, so a key is set into a transform when a slot is programmed, never per bio.
#include <ombri/bio.h>
#include <ombri/blk-crypto.h>
#include <ombri/blkdev.h>
#include <ombri/bug.h>
#include <ombri/byteorder.h>
#include <ombri/cpumask.h>
#include <ombri/crypto.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/export.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/mempool.h>
#include <ombri/moduleparam.h>
#include <ombri/mutex.h>
#include <ombri/random.h>
#include <ombri/printk.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/workqueue.h>
#include "blk-crypto-internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "blk_crypto_fallback."
// "Number of preallocated bounce pages for the blk-crypto crypto API fallback"
static unsigned int num_prealloc_bounce_pg = 32;
module_param(num_prealloc_bounce_pg, uint, 0);
// "Number of keyslots for the blk-crypto crypto API fallback"
static unsigned int blk_crypto_num_keyslots = 100;
module_param_named(num_keyslots, blk_crypto_num_keyslots, uint, 0);
// "Number of preallocated bio fallback crypto contexts for blk-crypto to use during crypto API
// fallback"
static unsigned int num_prealloc_fallback_crypt_ctxs = 128;
module_param(num_prealloc_fallback_crypt_ctxs, uint, 0);

struct bio_fallback_crypt_ctx {
	struct bio_crypt_ctx crypt_ctx;
	// Where the read started and with which DUN: the device path consumes the bio's own
	// iterator and advances its context.
	struct bvec_iter saved_iter;
	u64 saved_dun[BLK_CRYPTO_DUN_ARRAY_SIZE];
};

struct blk_crypto_decrypt_work {
	struct work_struct work;
	struct bio *bio;
};

union blk_crypto_iv {
	__le64 dun[BLK_CRYPTO_DUN_ARRAY_SIZE];
	u8 bytes[BLK_CRYPTO_MAX_IV_SIZE];
};

struct keyslot_manager *blk_crypto_fallback_ksm;
struct blk_crypto_fallback_slot *blk_crypto_fallback_slots;
static bool blk_crypto_fallback_mode_ready[BLK_ENCRYPTION_MODE_MAX];
static DEFINE_MUTEX(blk_crypto_fallback_mode_lock);
// Set into a transform in place of the real key when a slot is cleared.
u8 blk_crypto_fallback_blank_key[BLK_CRYPTO_MAX_KEY_SIZE];
static struct workqueue_struct *blk_crypto_wq;
static mempool_t *blk_crypto_bounce_pool;
static struct kmem_cache *blk_crypto_decrypt_work_cache;
static struct kmem_cache *bio_fallback_crypt_ctx_cache;
static mempool_t *blk_crypto_fallback_ctx_pool;

static void blk_crypto_fallback_evict_keyslot(unsigned int slot)
{
	struct blk_crypto_fallback_slot *fs = &blk_crypto_fallback_slots[slot];
	enum blk_crypto_mode_num mode = fs->crypto_mode;
	if (mode == BLK_ENCRYPTION_MODE_INVALID)
		return;
	int err = crypto_skcipher_setkey(fs->tfms[mode], blk_crypto_fallback_blank_key,
					 blk_crypto_mode_table[mode].key_size);
	WARN_ON(err);
	fs->crypto_mode = BLK_ENCRYPTION_MODE_INVALID;
}

static int blk_crypto_fallback_program(struct keyslot_manager *, const struct blk_crypto_key *key, unsigned int slot)
{
	struct blk_crypto_fallback_slot *fs = &blk_crypto_fallback_slots[slot];
	enum blk_crypto_mode_num mode = key->crypto_mode;
	if (fs->crypto_mode != mode)
		blk_crypto_fallback_evict_keyslot(slot);
	if (!fs->tfms[mode])
		return -ENOMEM;
	fs->crypto_mode = mode;
	int err = crypto_skcipher_setkey(fs->tfms[mode], key->raw, key->size);
	if (err) {
		blk_crypto_fallback_evict_keyslot(slot);
		return err;
	}
	return 0;
}

static int blk_crypto_fallback_evict_slot(struct keyslot_manager *, const struct blk_crypto_key *, unsigned int slot)
{
	blk_crypto_fallback_evict_keyslot(slot);
	return 0;
}

static const struct keyslot_mgmt_ll_ops blk_crypto_ksm_ll_ops = {
	.keyslot_program = blk_crypto_fallback_program,
	.keyslot_evict = blk_crypto_fallback_evict_slot,
	.derive_raw_secret = nullptr,
};

static struct bio_fallback_crypt_ctx *fallback_ctx_of(struct bio_crypt_ctx *bc)
{
	return container_of(bc, struct bio_fallback_crypt_ctx, crypt_ctx);
}

extern "C" void blk_crypto_fallback_free_ctx(struct bio_crypt_ctx *bc)
{
	if (bc->bc_keyslot >= 0)
		bio_crypt_ctx_release_keyslot(bc);
	mempool_free(fallback_ctx_of(bc), blk_crypto_fallback_ctx_pool);
}

// The fallback's record goes back to its pool and the bio carries no context after.
static void blk_crypto_fallback_drop_ctx(struct bio *bio)
{
	blk_crypto_fallback_free_ctx(bio->bi_crypt_context);
	bio->bi_crypt_context = nullptr;
}

static void blk_crypto_dun_to_iv(const u64 dun[BLK_CRYPTO_DUN_ARRAY_SIZE], union blk_crypto_iv *iv)
{
	for (int i = 0; i < BLK_CRYPTO_DUN_ARRAY_SIZE; i++)
		iv->dun[i] = cpu_to_le64(dun[i]);
}

static struct skcipher_request *blk_crypto_alloc_cipher_req(unsigned int slot, struct crypto_wait *wait)
{
	struct blk_crypto_fallback_slot *fs = &blk_crypto_fallback_slots[slot];
	struct skcipher_request *req = skcipher_request_alloc(fs->tfms[fs->crypto_mode], GFP_NOIO);
	if (!req)
		return nullptr;
	skcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG | CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done,
				      wait);
	return req;
}

static void blk_crypto_fallback_encrypt_endio(struct bio *enc_bio)
{
	struct bio *src_bio = (struct bio *)enc_bio->bi_private;
	for (unsigned int i = 0; i < enc_bio->bi_vcnt; i++)
		mempool_free(enc_bio->bi_io_vec[i].bv_page, blk_crypto_bounce_pool);
	src_bio->bi_status = enc_bio->bi_status;
	bio_put(enc_bio);
	bio_endio(src_bio);
}

// The encrypted copy: the source's place on the disk and its segments, one vector each,
// whose pages are then replaced with bounce pages.
static struct bio *blk_crypto_clone_bio(struct bio *bio_src)
{
	struct bvec_iter iter;
	struct bio_vec bv;
	unsigned int nr_segs = 0;
	bio_for_each_segment(bv, bio_src, iter)
		nr_segs++;
	struct bio *bio = bio_kmalloc(GFP_NOIO, nr_segs);
	if (!bio)
		return nullptr;
	bio->bi_disk = bio_src->bi_disk;
	bio->bi_partno = bio_src->bi_partno;
	bio->bi_opf = bio_src->bi_opf;
	bio->bi_ioprio = bio_src->bi_ioprio;
	bio->bi_write_hint = bio_src->bi_write_hint;
	bio->bi_iter.bi_sector = bio_src->bi_iter.bi_sector;
	bio->bi_iter.bi_size = bio_src->bi_iter.bi_size;
	bio_for_each_segment(bv, bio_src, iter)
		bio->bi_io_vec[bio->bi_vcnt++] = bv;
	bio_clone_blkg_association(bio, bio_src);
	bio->bi_issue = (ktime_get_ns() & ((1ULL << 51) - 1)) | ((u64)(bio_sectors(bio) & 4095) << 51);
	bio->bi_skip_dm_default_key = bio_src->bi_skip_dm_default_key;
	return bio;
}

// Splits off what fits in one copy (BIO_MAX_PAGES single-page segments) and resubmits the rest.
static bool blk_crypto_split_bio_if_needed(struct bio **bio_ptr)
{
	struct bio *bio = *bio_ptr;
	unsigned int i = 0, num_sectors = 0;
	struct bvec_iter iter;
	struct bio_vec bv;
	bio_for_each_segment(bv, bio, iter) {
		num_sectors += bv.bv_len >> 9;
		if (++i == BIO_MAX_PAGES)
			break;
	}
	if (num_sectors < bio_sectors(bio)) {
		struct bio *split_bio = bio_split(bio, (int)num_sectors, GFP_NOIO, nullptr);
		if (!split_bio) {
			bio->bi_status = BLK_STS_RESOURCE;
			return false;
		}
		bio_chain(split_bio, bio);
		generic_make_request(bio);
		*bio_ptr = split_bio;
	}
	return true;
}

static int blk_crypto_encrypt_bio(struct bio **bio_ptr)
{
	if (!blk_crypto_split_bio_if_needed(bio_ptr))
		return -ENOMEM;
	struct bio *src_bio = *bio_ptr;
	struct bio_crypt_ctx *bc = src_bio->bi_crypt_context;
	unsigned int data_unit_size = bc->bc_key->data_unit_size;

	struct bio *enc_bio = blk_crypto_clone_bio(src_bio);
	if (!enc_bio) {
		src_bio->bi_status = BLK_STS_RESOURCE;
		return -ENOMEM;
	}
	int err = bio_crypt_ctx_acquire_keyslot(bc, blk_crypto_fallback_ksm);
	if (err) {
		src_bio->bi_status = BLK_STS_IOERR;
		bio_put(enc_bio);
		return err;
	}
	DECLARE_CRYPTO_WAIT(wait);
	struct skcipher_request *ciph_req = blk_crypto_alloc_cipher_req((unsigned int)bc->bc_keyslot, &wait);
	if (!ciph_req) {
		src_bio->bi_status = BLK_STS_RESOURCE;
		bio_crypt_ctx_release_keyslot(bc);
		bio_put(enc_bio);
		return -ENOMEM;
	}

	u64 curr_dun[BLK_CRYPTO_DUN_ARRAY_SIZE];
	memcpy(curr_dun, bc->bc_dun, sizeof(curr_dun));
	union blk_crypto_iv iv;
	struct scatterlist src, dst;
	sg_init_table(&src, 1);
	sg_init_table(&dst, 1);
	skcipher_request_set_crypt(ciph_req, &src, &dst, data_unit_size, iv.bytes);

	unsigned int i;
	for (i = 0; i < enc_bio->bi_vcnt; i++) {
		struct bio_vec *enc_bvec = &enc_bio->bi_io_vec[i];
		struct page *plaintext_page = enc_bvec->bv_page;
		struct page *ciphertext_page = (struct page *)mempool_alloc(blk_crypto_bounce_pool, GFP_NOIO);
		if (!ciphertext_page) {
			src_bio->bi_status = BLK_STS_RESOURCE;
			err = -ENOMEM;
			goto out_free_bounce_pages;
		}
		enc_bvec->bv_page = ciphertext_page;
		for (unsigned int off = enc_bvec->bv_offset; off < enc_bvec->bv_offset + enc_bvec->bv_len;
		     off += data_unit_size) {
			sg_set_page(&src, plaintext_page, data_unit_size, off);
			sg_set_page(&dst, ciphertext_page, data_unit_size, off);
			blk_crypto_dun_to_iv(curr_dun, &iv);
			err = crypto_wait_req(crypto_skcipher_encrypt(ciph_req), &wait);
			if (err) {
				i++;
				src_bio->bi_status = BLK_STS_RESOURCE;
				goto out_free_bounce_pages;
			}
			bio_crypt_dun_increment(curr_dun, 1);
		}
	}

	enc_bio->bi_private = src_bio;
	enc_bio->bi_end_io = blk_crypto_fallback_encrypt_endio;
	*bio_ptr = enc_bio;
	enc_bio = nullptr;
	err = 0;
	goto out_free_ciph_req;

out_free_bounce_pages:
	// The vectors below i hold bounce pages, the current one included when it was taken.
	while (i > 0)
		mempool_free(enc_bio->bi_io_vec[--i].bv_page, blk_crypto_bounce_pool);
out_free_ciph_req:
	skcipher_request_free(ciph_req);
	bio_crypt_ctx_release_keyslot(bc);
	if (enc_bio)
		bio_put(enc_bio);
	return err;
}

static void blk_crypto_fallback_decrypt_fn(struct work_struct *work)
{
	auto *dwork = container_of(work, struct blk_crypto_decrypt_work, work);
	struct bio *bio = dwork->bio;
	struct bio_crypt_ctx *bc = bio->bi_crypt_context;
	struct bio_fallback_crypt_ctx *f_ctx = fallback_ctx_of(bc);
	unsigned int data_unit_size = bc->bc_key->data_unit_size;

	DECLARE_CRYPTO_WAIT(wait);
	struct skcipher_request *ciph_req = blk_crypto_alloc_cipher_req((unsigned int)bc->bc_keyslot, &wait);
	if (!ciph_req) {
		bio->bi_status = BLK_STS_RESOURCE;
	} else {
		u64 curr_dun[BLK_CRYPTO_DUN_ARRAY_SIZE];
		memcpy(curr_dun, f_ctx->saved_dun, sizeof(curr_dun));
		union blk_crypto_iv iv;
		struct scatterlist sg;
		sg_init_table(&sg, 1);
		skcipher_request_set_crypt(ciph_req, &sg, &sg, data_unit_size, iv.bytes);
		struct bio_vec bv;
		struct bvec_iter iter;
		__bio_for_each_segment(bv, bio, iter, f_ctx->saved_iter) {
			struct page *page = bv.bv_page;
			for (unsigned int off = bv.bv_offset; off < bv.bv_offset + bv.bv_len; off += data_unit_size) {
				sg_set_page(&sg, page, data_unit_size, off);
				blk_crypto_dun_to_iv(curr_dun, &iv);
				if (crypto_wait_req(crypto_skcipher_decrypt(ciph_req), &wait)) {
					bio->bi_status = BLK_STS_IOERR;
					goto out;
				}
				bio_crypt_dun_increment(curr_dun, 1);
			}
		}
	}
out:
	skcipher_request_free(ciph_req);
	kmem_cache_free(blk_crypto_decrypt_work_cache, dwork);
	blk_crypto_fallback_drop_ctx(bio);
	bio_endio(bio);
}

extern "C" bool blk_crypto_fallback_queue_decrypt(struct bio *bio)
{
	if (bio->bi_status) {
		// Failed at the device: it completes with its error and its buffer as read.
		blk_crypto_fallback_drop_ctx(bio);
		return false;
	}
	auto *dwork = (struct blk_crypto_decrypt_work *)kmem_cache_zalloc(blk_crypto_decrypt_work_cache, GFP_ATOMIC);
	if (!dwork) {
		bio->bi_status = BLK_STS_RESOURCE;
		blk_crypto_fallback_drop_ctx(bio);
		return false;
	}
	INIT_WORK(&dwork->work, blk_crypto_fallback_decrypt_fn);
	dwork->bio = bio;
	queue_work(blk_crypto_wq, &dwork->work);
	return true;
}

static bool blk_crypto_wrapped_told;

extern "C" int blk_crypto_fallback_handle_bio(struct bio **bio_ptr)
{
	struct bio *bio = *bio_ptr;
	struct bio_crypt_ctx *bc = bio->bi_crypt_context;
	if (bc->bc_key->is_hw_wrapped) {
		if (!blk_crypto_wrapped_told) {
			blk_crypto_wrapped_told = true;
			pr_warn("blk-crypto-fallback: HW wrapped key cannot be used with fallback.\n");
		}
		bio->bi_status = BLK_STS_NOTSUPP;
		return -EOPNOTSUPP;
	}
	if (!smp_load_acquire(&blk_crypto_fallback_mode_ready[bc->bc_key->crypto_mode])) {
		bio->bi_status = BLK_STS_IOERR;
		return -EIO;
	}
	if (op_is_write(bio_op(bio)))
		return blk_crypto_encrypt_bio(bio_ptr);

	// A read goes to the device as it is and is decrypted when it completes. It holds its
	// slot from here until then, so that the key cannot be evicted (and its record freed by
	// its owner) while the read is on its way.
	auto *f_ctx = (struct bio_fallback_crypt_ctx *)mempool_alloc(blk_crypto_fallback_ctx_pool, GFP_NOIO);
	f_ctx->crypt_ctx = *bc;
	f_ctx->crypt_ctx.bc_ksm = nullptr;
	f_ctx->crypt_ctx.bc_keyslot = -1;
	int err = bio_crypt_ctx_acquire_keyslot(&f_ctx->crypt_ctx, blk_crypto_fallback_ksm);
	if (err) {
		mempool_free(f_ctx, blk_crypto_fallback_ctx_pool);
		bio->bi_status = BLK_STS_IOERR;
		return err;
	}
	memcpy(f_ctx->saved_dun, bc->bc_dun, sizeof(f_ctx->saved_dun));
	f_ctx->saved_iter = bio->bi_iter;
	bio_crypt_free_ctx(bio);
	bio->bi_crypt_context = &f_ctx->crypt_ctx;
	return 0;
}

extern "C" int blk_crypto_fallback_evict(const struct blk_crypto_key *key)
{
	return keyslot_manager_evict_key(blk_crypto_fallback_ksm, key);
}

static bool blk_crypto_missing_told;

extern "C" int blk_crypto_fallback_prepare_mode(enum blk_crypto_mode_num mode_num)
{
	if (smp_load_acquire(&blk_crypto_fallback_mode_ready[mode_num]))
		return 0;
	mutex_lock(&blk_crypto_fallback_mode_lock);
	int err = 0;
	if (blk_crypto_fallback_mode_ready[mode_num])
		goto out;
	{
		const char *cipher_str = blk_crypto_mode_table[mode_num].cipher_name;
		for (unsigned int i = 0; i < blk_crypto_num_keyslots; i++) {
			struct crypto_skcipher *tfm = crypto_alloc_skcipher(cipher_str, 0, 0);
			if (IS_ERR(tfm)) {
				err = (int)PTR_ERR(tfm);
				if (err == -ENOENT) {
					if (!blk_crypto_missing_told) {
						blk_crypto_missing_told = true;
						pr_warn("blk-crypto-fallback: Missing crypto API support for \"%s\"\n",
							cipher_str);
					}
					err = -ENOPKG;
				}
				for (unsigned int j = 0; j < i; j++) {
					crypto_free_skcipher(blk_crypto_fallback_slots[j].tfms[mode_num]);
					blk_crypto_fallback_slots[j].tfms[mode_num] = nullptr;
				}
				goto out;
			}
			crypto_skcipher_set_flags(tfm, CRYPTO_TFM_REQ_FORBID_WEAK_KEYS);
			blk_crypto_fallback_slots[i].tfms[mode_num] = tfm;
		}
		smp_store_release(&blk_crypto_fallback_mode_ready[mode_num], true);
	}
out:
	mutex_unlock(&blk_crypto_fallback_mode_lock);
	return err;
}

extern "C" int blk_crypto_fallback_init(void)
{
	// XTS refuses a key whose halves are equal, and a refused blank key would leave the real
	// key in the transform: the blank key comes from the kernel's generator (the per-CPU
	// pseudo-random state may still be all zeros this early) and its halves always differ.
	get_random_bytes(blk_crypto_fallback_blank_key, BLK_CRYPTO_MAX_KEY_SIZE);
	if (!memcmp(blk_crypto_fallback_blank_key, blk_crypto_fallback_blank_key + BLK_CRYPTO_MAX_KEY_SIZE / 2,
		    BLK_CRYPTO_MAX_KEY_SIZE / 2))
		blk_crypto_fallback_blank_key[0] ^= 1;

	unsigned int crypto_mode_supported[BLK_ENCRYPTION_MODE_MAX];
	crypto_mode_supported[BLK_ENCRYPTION_MODE_INVALID] = 0;
	for (int i = 1; i < BLK_ENCRYPTION_MODE_MAX; i++)
		crypto_mode_supported[i] = 0xFFFFFFFF;
	blk_crypto_fallback_ksm = keyslot_manager_create(nullptr, blk_crypto_num_keyslots, &blk_crypto_ksm_ll_ops,
							 BLK_CRYPTO_FEATURE_STANDARD_KEYS, crypto_mode_supported,
							 nullptr);
	if (!blk_crypto_fallback_ksm)
		return -ENOMEM;
	blk_crypto_wq = alloc_workqueue("blk_crypto_wq", WQ_UNBOUND | WQ_HIGHPRI | WQ_MEM_RECLAIM,
					(int)num_online_cpus());
	if (!blk_crypto_wq)
		return -ENOMEM;
	blk_crypto_fallback_slots = (struct blk_crypto_fallback_slot *)kcalloc(
		blk_crypto_num_keyslots, sizeof(blk_crypto_fallback_slots[0]), GFP_KERNEL);
	if (!blk_crypto_fallback_slots)
		return -ENOMEM;
	blk_crypto_bounce_pool = mempool_create_page_pool((int)num_prealloc_bounce_pg, 0);
	if (!blk_crypto_bounce_pool)
		return -ENOMEM;
	blk_crypto_decrypt_work_cache = kmem_cache_create("blk_crypto_decrypt_work", sizeof(struct blk_crypto_decrypt_work),
							  0, SLAB_RECLAIM_ACCOUNT, nullptr);
	if (!blk_crypto_decrypt_work_cache)
		return -ENOMEM;
	bio_fallback_crypt_ctx_cache = kmem_cache_create("bio_fallback_crypt_ctx", sizeof(struct bio_fallback_crypt_ctx),
							 0, 0, nullptr);
	if (!bio_fallback_crypt_ctx_cache)
		return -ENOMEM;
	blk_crypto_fallback_ctx_pool =
		mempool_create_slab_pool((int)num_prealloc_fallback_crypt_ctxs, bio_fallback_crypt_ctx_cache);
	if (!blk_crypto_fallback_ctx_pool)
		return -ENOMEM;
	return 0;
}
