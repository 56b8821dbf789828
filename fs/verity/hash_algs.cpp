// fs-verity's hash algorithms: the table, transforms made on first use, request pools, and
// block hashing with the salt's state computed once and imported for each block.
#include <ombri/crypto.h>
#include <ombri/crypto/hash.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/log2.h>
#include <ombri/mm.h>
#include <ombri/mutex.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "fsverity_private.h"

extern "C" {

// Supplies hashing to the rest of fs-verity from a table indexed by the on-disk algorithm number.
// fsverity_get_hash_alg must succeed for an entry before anything else uses it, since it creates
// the transform and request pool that the other functions rely on. A salted tree prepares its hash
// state once, and fsverity_hash_page then imports that state for each block; descriptors are
// hashed whole and unsalted. The transform is shared by all users of an algorithm, while each
// running hash needs a request of its own.
struct fsverity_hash_desc fsverity_hash_algs[] = {
	{},
	{"sha256", 32, 64, nullptr, {}},
	{"sha512", 64, 128, nullptr, {}},
};
static constexpr unsigned fsverity_hash_alg_count = sizeof(fsverity_hash_algs) / sizeof(fsverity_hash_algs[0]);

static DEFINE_MUTEX(fsverity_hash_alg_init_mutex);

struct fsverity_hash_desc *fsverity_get_hash_alg(const struct inode *inode, unsigned num)
{
	// Entry 0 has no name, so number 0 is rejected just like one past the end.
	if (num >= fsverity_hash_alg_count || !fsverity_hash_algs[num].name) {
		fsverity_warn(inode, "Unknown hash algorithm number: %u", num);
		return (struct fsverity_hash_desc *)ERR_PTR(-EINVAL);
	}
	struct fsverity_hash_desc *alg = &fsverity_hash_algs[num];
	// Pairs with the release store below: whoever sees the transform also sees the finished
	// request pool.
	if (__atomic_load_n(&alg->tfm, __ATOMIC_ACQUIRE))
		return alg;
	mutex_lock(&fsverity_hash_alg_init_mutex);
	// Looked at again under the mutex, as another task may have finished the setup while this one
	// waited.
	struct crypto_ahash *tfm = alg->tfm;
	if (tfm)
		goto out_unlock;
	tfm = crypto_alloc_ahash(alg->name, 0, 0);
	if (IS_ERR(tfm)) {
		if (PTR_ERR(tfm) == -ENOENT) {
			fsverity_warn(inode, "Missing crypto API support for hash algorithm \"%s\"", alg->name);
			// A missing algorithm becomes -ENOPKG, so callers can tell it from a file that does
			// not exist.
			alg = (struct fsverity_hash_desc *)ERR_PTR(-ENOPKG);
			goto out_unlock;
		}
		fsverity_err(inode, "Error allocating hash algorithm \"%s\": %ld", alg->name, PTR_ERR(tfm));
		alg = (struct fsverity_hash_desc *)tfm;
		goto out_unlock;
	}
	// Tree geometry and salt padding use the table's sizes, so a transform that disagrees with
	// them is refused.
	if (WARN_ON(alg->digest_size != crypto_ahash_digestsize(tfm)) ||
	    WARN_ON(alg->block_size != crypto_tfm_alg_blocksize(crypto_ahash_tfm(tfm)))) {
		crypto_free_ahash(tfm);
		alg = (struct fsverity_hash_desc *)ERR_PTR(-EINVAL);
		goto out_unlock;
	}
	// Each element holds the generic request plus the driver's own context, and one element is
	// kept in reserve.
	if (mempool_init_kmalloc_pool(&alg->req_pool, 1, sizeof(struct ahash_request) + crypto_ahash_reqsize(tfm))) {
		crypto_free_ahash(tfm);
		alg = (struct fsverity_hash_desc *)ERR_PTR(-ENOMEM);
		goto out_unlock;
	}
	pr_info("fs-verity: %s using implementation \"%s\"\n", alg->name,
		crypto_tfm_alg_driver_name(crypto_ahash_tfm(tfm)));
	// Stored last, once nothing can fail. The error paths above leave tfm null, so a later call
	// tries again.
	__atomic_store_n(&alg->tfm, tfm, __ATOMIC_RELEASE);
out_unlock:
	mutex_unlock(&fsverity_hash_alg_init_mutex);
	return alg;
}

// A request from the algorithm's pool: one that may wait never fails.
struct ahash_request *fsverity_alloc_hash_request(struct fsverity_hash_desc *alg, gfp_t gfp_flags)
{
	struct ahash_request *req = (struct ahash_request *)mempool_alloc(&alg->req_pool, gfp_flags);
	if (req)
		ahash_request_set_tfm(req, alg->tfm);
	return req;
}

void fsverity_free_hash_request(struct fsverity_hash_desc *alg, struct ahash_request *req)
{
	if (req) {
		// The request holds hash state from the data and goes back to a pool for reuse. The
		// cleared length matches the pool's element size.
		memzero_explicit(req, sizeof(*req) + crypto_ahash_reqsize(alg->tfm));
		mempool_free(req, &alg->req_pool);
	}
}

// The hash state after the salt, padded with zeroes to whole compression blocks, so that
// salted hashing costs what unsalted hashing does.
u8 *fsverity_prepare_hash_state(struct fsverity_hash_desc *alg, const u8 *salt, size_t salt_size)
{
	// Null means unsalted, and fsverity_hash_page chooses its path by it; failures come back as
	// error pointers instead.
	if (salt_size == 0)
		return nullptr;
	u8 *hashstate = (u8 *)kmalloc(crypto_ahash_statesize(alg->tfm), GFP_KERNEL);
	if (!hashstate)
		return (u8 *)ERR_PTR(-ENOMEM);
	// A 20-byte salt pads to 64 bytes for sha256 and 128 for sha512. Ending on a block boundary
	// leaves no partial block in the saved state.
	size_t padded_salt_size = round_up(salt_size, alg->block_size);
	u8 *padded_salt = (u8 *)kzalloc(padded_salt_size, GFP_KERNEL);
	struct ahash_request *req = fsverity_alloc_hash_request(alg, GFP_KERNEL);
	int err = -ENOMEM;
	if (padded_salt) {
		memcpy(padded_salt, salt, salt_size);
		struct scatterlist sg;
		DECLARE_CRYPTO_WAIT(wait);
		sg_init_one(&sg, padded_salt, (unsigned)padded_salt_size);
		ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP | CRYPTO_TFM_REQ_MAY_BACKLOG, crypto_req_done,
					   &wait);
		// No output buffer is given because the hash is never finalized here, only its
		// intermediate state exported.
		ahash_request_set_crypt(req, &sg, nullptr, (unsigned)padded_salt_size);
		err = crypto_wait_req(crypto_ahash_init(req), &wait);
		if (!err)
			err = crypto_wait_req(crypto_ahash_update(req), &wait);
		if (!err)
			err = crypto_ahash_export(req, hashstate);
	}
	// Reached on success and failure alike; the state buffer is freed only on failure, otherwise
	// it passes to the caller.
	fsverity_free_hash_request(alg, req);
	kfree(padded_salt);
	if (err) {
		kfree(hashstate);
		return (u8 *)ERR_PTR(err);
	}
	return hashstate;
}

// One tree or data block (a whole page here) hashed with the tree's salt.
int fsverity_hash_page(const struct fsverity_tree_params *params, const struct inode *inode,
		       struct ahash_request *req, struct page *page, u8 *out)
{
	struct scatterlist sg;
	DECLARE_CRYPTO_WAIT(wait);
	sg_init_table(&sg, 1);
	// The whole page is hashed, so the caller must make sure that bytes past the data are zero.
	sg_set_page(&sg, page, PAGE_SIZE, 0);
	ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP | CRYPTO_TFM_REQ_MAY_BACKLOG, crypto_req_done, &wait);
	ahash_request_set_crypt(req, &sg, out, PAGE_SIZE);
	int err;
	// The import replaces hash initialization, and finup adds the page and finalizes, giving the
	// hash of padded salt followed by page. Without a salt, digest does it all in one call.
	if (params->hashstate) {
		err = crypto_ahash_import(req, params->hashstate);
		if (err) {
			fsverity_err(inode, "Error %d importing hash state", err);
			return err;
		}
		err = crypto_ahash_finup(req);
	} else {
		err = crypto_ahash_digest(req);
	}
	// An asynchronous driver may return before it is done. Waiting here keeps the scatterlist and
	// wait object, both on this stack, alive until then, and lets the caller reuse req for the
	// next page.
	err = crypto_wait_req(err, &wait);
	if (err)
		fsverity_err(inode, "Error %d computing page hash", err);
	return err;
}

// A plain hash (no salt) of a buffer: the measurement of a descriptor.
int fsverity_hash_buffer(struct fsverity_hash_desc *alg, const void *data, size_t size, u8 *out)
{
	struct ahash_request *req = fsverity_alloc_hash_request(alg, GFP_KERNEL);
	struct scatterlist sg;
	DECLARE_CRYPTO_WAIT(wait);
	sg_init_one(&sg, data, (unsigned)size);
	ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP | CRYPTO_TFM_REQ_MAY_BACKLOG, crypto_req_done, &wait);
	ahash_request_set_crypt(req, &sg, out, (unsigned)size);
	// The wait must finish before the request is wiped and returned to the pool.
	int err = crypto_wait_req(crypto_ahash_digest(req), &wait);
	fsverity_free_hash_request(alg, req);
	return err;
}

// Every entry's sizes fit the code's buffers and are powers of two.
int fsverity_check_hash_algs(void)
{
	for (unsigned i = 0; i < fsverity_hash_alg_count; i++) {
		const struct fsverity_hash_desc *alg = &fsverity_hash_algs[i];
		if (!alg->name)
			continue;
		// Powers of two matter because the tree arity is taken with ilog2 and a shift, and because
		// round_up on the salt works only for such block sizes.
		if (alg->digest_size > FS_VERITY_MAX_DIGEST_SIZE || !is_power_of_2(alg->digest_size) ||
		    !is_power_of_2(alg->block_size)) {
			WARN_ON(1);
			return -EINVAL;
		}
	}
	return 0;
}

} // extern "C"
