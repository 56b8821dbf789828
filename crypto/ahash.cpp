// The asynchronous hash front end over scatterlist requests: the hash walk, the redirect
// of an unaligned result through an aligned buffer (which may finish later, from the
// algorithm's completion), and the adapter that serves every shash algorithm as an ahash.
#include "internal.h"

#include <ombri/bug.h>
#include <ombri/crypto/hash.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "report.h"

namespace {

// What a redirected request saved of its caller's.
struct ahash_request_priv {
	// The caller's completion and its data, displaced while a stage's own completion is installed.
	crypto_completion_t complete;
	void *data;
	// The caller's digest buffer, written only when the operation succeeds.
	u8 *result;
	// Kept because ahash_def_finup_done1 clears the may-sleep bit on the live request.
	u32 flags;
	// Tail that receives the digest while the request is redirected; its start is rounded up to
	// the algorithm's alignment.
	void *ubuf[] CRYPTO_MINALIGN_ATTR;
};
static_assert(sizeof(struct ahash_request_priv) == 128);

// The shash adapter's request context: one descriptor.
struct crypto_shash **ahash_shash_ctx(struct crypto_ahash *tfm) { return (struct crypto_shash **)crypto_ahash_ctx(tfm); }

// Maps the next chunk and returns its length, bounded by the entry and by the page. From an
// unaligned offset it gives only the bytes up to the next boundary: with alignmask 7 and offset 5
// that is 3 bytes, and crypto_hash_walk_done then carries on from offset 8.
int hash_walk_next(struct crypto_hash_walk *walk)
{
	unsigned int alignmask = walk->alignmask;
	unsigned int offset = walk->offset;
	// With 4096-byte pages, offset 4000 and 500 bytes left in the entry, this chunk is 96 bytes.
	unsigned int nbytes = min(walk->entrylen, (unsigned int)(PAGE_SIZE - offset));
	// Pages are always mapped here: the sleeping and the atomic mapping are the same.
	walk->data = (char *)page_address(walk->pg);
	walk->data += offset;
	if (offset & alignmask) {
		unsigned int unaligned = alignmask + 1 - (offset & alignmask);
		if (nbytes > unaligned)
			nbytes = unaligned;
	}
	walk->entrylen -= nbytes;
	return (int)nbytes;
}

// Starts on walk->sg. An entry's offset may exceed a page: with 4096-byte pages, 5000 becomes the
// next page at offset 904.
int hash_walk_new_entry(struct crypto_hash_walk *walk)
{
	struct scatterlist *sg = walk->sg;
	walk->offset = sg->offset;
	walk->pg = sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
	walk->offset = (unsigned int)offset_in_page(walk->offset);
	walk->entrylen = sg->length;
	// The list may hold more data than the request asks for, so the entry is cut to what remains.
	if (walk->entrylen > walk->total)
		walk->entrylen = walk->total;
	// total now counts only the bytes beyond this entry; zero means that no further entry is
	// needed.
	walk->total -= walk->entrylen;
	return hash_walk_next(walk);
}

int hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk, unsigned int extra_flags)
{
	walk->total = req->nbytes;
	// An empty request returns 0 without reading req->src. Only the two counters are set then, so
	// the walk must not be continued.
	if (!walk->total) {
		walk->entrylen = 0;
		return 0;
	}
	walk->alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
	walk->sg = req->src;
	// An extra CRYPTO_ALG_ASYNC shares the word with the request flags and turns off the
	// cond_resched in crypto_hash_walk_done.
	walk->flags = (req->base.flags & CRYPTO_TFM_REQ_MASK) | extra_flags;
	return hash_walk_new_entry(walk);
}

// Also serves as a marker: ahash_set_needkey compares against it to tell whether the transform
// takes a key at all.
int ahash_nosetkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen) { return -ENOSYS; }

// Run when a native transform is set up and again after a failed setkey. Algorithms whose key is
// optional are left usable without one.
void ahash_set_needkey(struct crypto_ahash *tfm)
{
	const struct hash_alg_common *alg = crypto_hash_alg_common(tfm);
	if (tfm->setkey != ahash_nosetkey && !(alg->base.cra_flags & CRYPTO_ALG_OPTIONAL_KEY))
		crypto_ahash_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
}

int ahash_setkey_unaligned(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_ahash_alignmask(tfm);
	// Rounding the start up skips at most alignmask bytes, so the key still fits behind it.
	u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_KERNEL);
	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = PTR_ALIGN(buffer, alignmask + 1);
	memcpy(alignbuffer, key, keylen);
	int ret = tfm->setkey(tfm, alignbuffer, keylen);
	// The copy is key material, so it is cleared as it is freed.
	kzfree(buffer);
	return ret;
}

// Points the request at a private aligned result buffer and at cplt, keeping the caller's fields
// in priv. On -ENOMEM the request is unchanged; on success ahash_restore_req must run exactly
// once.
int ahash_save_req(struct ahash_request *req, crypto_completion_t cplt)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	unsigned long alignmask = crypto_ahash_alignmask(tfm);
	unsigned int ds = crypto_ahash_digestsize(tfm);
	// A caller that did not allow sleeping may be in atomic context.
	gfp_t gfp = (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;
	// Extra room is needed only for alignment beyond CRYPTO_MINALIGN. If that is 128, an alignmask
	// of 63 adds nothing and one of 255 adds 128 bytes.
	struct ahash_request_priv *priv = (struct ahash_request_priv *)kmalloc(
		sizeof(*priv) + ds + (alignmask & ~(CRYPTO_MINALIGN - 1)), gfp);
	if (!priv)
		return -ENOMEM;
	priv->result = req->result;
	priv->complete = req->base.complete;
	priv->data = req->base.data;
	priv->flags = req->base.flags;
	req->result = (u8 *)PTR_ALIGN((u8 *)priv->ubuf, alignmask + 1);
	req->base.complete = cplt;
	// The stage completions find the request through this field rather than by the pointer they
	// are called with.
	req->base.data = req;
	// A non-null priv marks the request as still redirected, which ahash_def_finup_done1 tests.
	req->priv = priv;
	return 0;
}

void ahash_restore_req(struct ahash_request *req, int err)
{
	struct ahash_request_priv *priv = (struct ahash_request_priv *)req->priv;
	// Must come before req->result is put back, while it still points at the private buffer. After
	// an error the caller's buffer is left alone.
	if (!err)
		memcpy(priv->result, req->result, crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));
	req->result = priv->result;
	req->base.flags = priv->flags;
	req->base.complete = priv->complete;
	req->base.data = priv->data;
	req->priv = nullptr;
	// Frees the private digest as well, clearing it first.
	kzfree(priv);
}

// The live request still carries the redirected fields, so the caller gets a temporary one with
// only data filled in. It lives on this stack and is valid just for the call.
void ahash_notify_einprogress(struct ahash_request *req)
{
	struct ahash_request_priv *priv = (struct ahash_request_priv *)req->priv;
	struct crypto_async_request oreq;
	oreq.data = priv->data;
	priv->complete(&oreq, -EINPROGRESS);
}

void ahash_op_unaligned_done(struct crypto_async_request *req, int err)
{
	struct ahash_request *areq = (struct ahash_request *)req->data;
	// Only news that a queued request has started; the result comes in a later call, so the
	// redirect must stay in place.
	if (err == -EINPROGRESS) {
		ahash_notify_einprogress(areq);
		return;
	}
	ahash_restore_req(areq, err);
	// After the restore this is the caller's own completion again.
	areq->base.complete(&areq->base, err);
}

int ahash_op_unaligned(struct ahash_request *req, int (*op)(struct ahash_request *))
{
	int err = ahash_save_req(req, ahash_op_unaligned_done);
	if (err)
		return err;
	err = op(req);
	// The operation is still pending and ahash_op_unaligned_done will restore the request, so it
	// must not be touched here.
	if (err == -EINPROGRESS || err == -EBUSY)
		return err;
	ahash_restore_req(req, err);
	return err;
}

// Goes straight to the operation when the caller's buffer meets the algorithm's alignment, sparing
// the allocation and the copy.
int crypto_ahash_op(struct ahash_request *req, int (*op)(struct ahash_request *))
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	unsigned long alignmask = crypto_ahash_alignmask(tfm);
	if ((unsigned long)req->result & alignmask)
		return ahash_op_unaligned(req, op);
	return op(req);
}

// Ends an asynchronous final stage. The start notice is swallowed here; only the final result
// restores the request and reaches the caller.
void ahash_def_finup_done2(struct crypto_async_request *req, int err)
{
	struct ahash_request *areq = (struct ahash_request *)req->data;
	if (err == -EINPROGRESS)
		return;
	ahash_restore_req(areq, err);
	areq->base.complete(&areq->base, err);
}

int ahash_def_finup_finish1(struct ahash_request *req, int err)
{
	// A failed update skips the final stage but still has to undo the redirect.
	if (err)
		goto out;
	// Installed before the final stage starts, so that its completion does not enter
	// ahash_def_finup_done1 and run that stage a second time.
	req->base.complete = ahash_def_finup_done2;
	err = crypto_ahash_reqtfm(req)->final(req);
	if (err == -EINPROGRESS || err == -EBUSY)
		return err;
out:
	ahash_restore_req(req, err);
	return err;
}

void ahash_def_finup_done1(struct crypto_async_request *req, int err)
{
	struct ahash_request *areq = (struct ahash_request *)req->data;
	if (err == -EINPROGRESS) {
		ahash_notify_einprogress(areq);
		return;
	}
	// Completions may run in atomic context, so the final stage must not sleep. The restore brings
	// the caller's flags back.
	areq->base.flags &= ~CRYPTO_TFM_REQ_MAY_SLEEP;
	err = ahash_def_finup_finish1(areq, err);
	// Still redirected: the final stage finishes later and completes the caller then.
	if (areq->priv)
		return;
	areq->base.complete(&areq->base, err);
}

// Builds finup from update and final for algorithms without their own. The request is redirected
// whatever its result's alignment, because the step between the two needs a completion of its own.
// If both stages finish at once, the result is simply returned.
int ahash_def_finup(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	int err = ahash_save_req(req, ahash_def_finup_done1);
	if (err)
		return err;
	err = tfm->update(req);
	if (err == -EINPROGRESS || err == -EBUSY)
		return err;
	return ahash_def_finup_finish1(req, err);
}

// The shash adapter's operations.
struct shash_desc *adapter_desc(struct ahash_request *req) { return (struct shash_desc *)ahash_request_ctx(req); }

// Binds the descriptor to the inner shash. Update, final and export do not set desc->tfm, so on
// each request they depend on an earlier init or import.
int shash_async_init(struct ahash_request *req)
{
	struct shash_desc *desc = adapter_desc(req);
	desc->tfm = *ahash_shash_ctx(crypto_ahash_reqtfm(req));
	return crypto_shash_init(desc);
}
int shash_async_update(struct ahash_request *req) { return shash_ahash_update(req, adapter_desc(req)); }
int shash_async_final(struct ahash_request *req) { return crypto_shash_final(adapter_desc(req), req->result); }
int shash_async_finup(struct ahash_request *req)
{
	struct shash_desc *desc = adapter_desc(req);
	desc->tfm = *ahash_shash_ctx(crypto_ahash_reqtfm(req));
	return shash_ahash_finup(req, desc);
}
int shash_async_digest(struct ahash_request *req)
{
	struct shash_desc *desc = adapter_desc(req);
	desc->tfm = *ahash_shash_ctx(crypto_ahash_reqtfm(req));
	return shash_ahash_digest(req, desc);
}
int shash_async_export(struct ahash_request *req, void *out) { return crypto_shash_export(adapter_desc(req), out); }
// May be the first operation on a request, so it binds the descriptor itself before loading the
// state.
int shash_async_import(struct ahash_request *req, const void *in)
{
	struct shash_desc *desc = adapter_desc(req);
	desc->tfm = *ahash_shash_ctx(crypto_ahash_reqtfm(req));
	return crypto_shash_import(desc, in);
}
int shash_async_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_shash_setkey(*ahash_shash_ctx(tfm), key, keylen);
}

void crypto_exit_shash_ops_async(struct crypto_tfm *tfm)
{
	crypto_free_shash(*ahash_shash_ctx(__crypto_ahash_cast(tfm)));
}

// Sets up an ahash transform over a synchronous algorithm: an inner shash is created and kept in
// the context, and each operation is pointed at its adapter.
int crypto_init_shash_ops_async(struct crypto_tfm *tfm)
{
	struct crypto_alg *calg = tfm->__crt_alg;
	struct shash_alg *alg = __crypto_shash_alg(calg);
	struct crypto_ahash *crt = __crypto_ahash_cast(tfm);
	// The inner transform holds its own reference on the algorithm, given back below if creation
	// fails.
	if (!crypto_mod_get(calg))
		return -EAGAIN;
	struct crypto_shash *shash = (struct crypto_shash *)crypto_create_tfm(calg, &crypto_shash_front);
	if (IS_ERR(shash)) {
		crypto_mod_put(calg);
		return (int)PTR_ERR(shash);
	}
	*ahash_shash_ctx(crt) = shash;
	tfm->exit = crypto_exit_shash_ops_async;
	crt->init = shash_async_init;
	crt->update = shash_async_update;
	crt->final = shash_async_final;
	crt->finup = shash_async_finup;
	crt->digest = shash_async_digest;
	// Without a setkey, the ahash_nosetkey placed by crypto_ahash_init_tfm stays and key attempts
	// return -ENOSYS.
	if (crypto_shash_alg_has_setkey(alg))
		crt->setkey = shash_async_setkey;
	// Carries over the missing-key state, so that crypto_ahash_digest refuses with -ENOKEY until a
	// key is set.
	crypto_ahash_set_flags(crt, crypto_shash_get_flags(shash) & CRYPTO_TFM_NEED_KEY);
	crt->export_ = shash_async_export;
	crt->import = shash_async_import;
	// Each request's context holds the descriptor followed by the algorithm's running state.
	crt->reqsize = (unsigned int)sizeof(struct shash_desc) + crypto_shash_descsize(shash);
	return 0;
}

struct ahash_alg *crypto_ahash_alg(struct crypto_ahash *hash)
{
	// Valid only for native ahash algorithms; a shash algorithm's common part does not sit inside
	// a struct ahash_alg.
	return container_of(crypto_hash_alg_common(hash), struct ahash_alg, halg);
}

int crypto_ahash_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_ahash *hash = __crypto_ahash_cast(tfm);
	// Set before the branch, since both the adapter and the native path replace it only when the
	// algorithm takes a key.
	hash->setkey = ahash_nosetkey;
	// The type pointer tells native algorithms from shash ones, which go through the adapter.
	if (tfm->__crt_alg->cra_type != &crypto_ahash_type)
		return crypto_init_shash_ops_async(tfm);
	struct ahash_alg *alg = crypto_ahash_alg(hash);
	hash->init = alg->init;
	hash->update = alg->update;
	hash->final = alg->final;
	hash->finup = alg->finup ? alg->finup : ahash_def_finup;
	hash->digest = alg->digest;
	hash->export_ = alg->export_;
	hash->import = alg->import;
	if (alg->setkey) {
		hash->setkey = alg->setkey;
		ahash_set_needkey(hash);
	}
	return 0;
}

unsigned int crypto_ahash_extsize(struct crypto_alg *alg)
{
	// The adapter's context is just the pointer to its inner shash.
	if (alg->cra_type != &crypto_ahash_type)
		return sizeof(struct crypto_shash *);
	return crypto_alg_extsize(alg);
}

void crypto_ahash_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : ahash\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digestsize);
}

int crypto_ahash_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_report_hash_put(skb, "ahash", alg->cra_blocksize, __crypto_hash_alg_common(alg)->digestsize);
}

int ahash_prepare_alg(struct ahash_alg *alg)
{
	struct crypto_alg *base = &alg->halg.base;
	// Refuses sizes above the common limits, and a state size of zero, before the algorithm can be
	// registered.
	if (alg->halg.digestsize > HASH_MAX_DIGESTSIZE || alg->halg.statesize > HASH_MAX_STATESIZE ||
	    alg->halg.statesize == 0)
		return -EINVAL;
	base->cra_type = &crypto_ahash_type;
	// Replaces only the type bits; flags such as CRYPTO_ALG_ASYNC are kept.
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->cra_flags |= CRYPTO_ALG_TYPE_AHASH;
	return 0;
}

} // namespace

const struct crypto_type crypto_ahash_type = {
	.extsize = crypto_ahash_extsize,
	.init_tfm = crypto_ahash_init_tfm,
	.show = crypto_ahash_show,
	.report = crypto_ahash_report,
	.type = CRYPTO_ALG_TYPE_AHASH,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_AHASH_MASK,
	.tfmsize = offsetof(struct crypto_ahash, base),
};
EXPORT_SYMBOL_GPL(crypto_ahash_type);

// Ends one chunk and opens the next. err is the outcome of hashing the chunk; the return value is
// the next length, 0 at the end, or that error.
int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err)
{
	unsigned int alignmask = walk->alignmask;
	// Back to the start of the page; walk->offset must still be the one the chunk was mapped with.
	walk->data -= walk->offset;

	// The chunk was a short unaligned head, so the walk continues on the same page from the
	// boundary. With 4096-byte pages, offset 4093 and alignmask 7, rounding gives 4096, nbytes is
	// 0 and the next page is taken below.
	if (walk->entrylen && (walk->offset & alignmask) && !err) {
		walk->offset = ALIGN(walk->offset, alignmask + 1);
		unsigned int nbytes = min(walk->entrylen, (unsigned int)(PAGE_SIZE - walk->offset));
		if (nbytes) {
			walk->entrylen -= nbytes;
			walk->data += walk->offset;
			return (int)nbytes;
		}
	}

	if ((walk->flags & CRYPTO_TFM_REQ_MAY_SLEEP) && !(walk->flags & CRYPTO_ALG_ASYNC))
		cond_resched();
	if (err)
		return err;

	// The entry runs on into the following page, which is read from its start.
	if (walk->entrylen) {
		walk->offset = 0;
		walk->pg++;
		return hash_walk_next(walk);
	}
	if (!walk->total)
		return 0;
	// The entry is used up but total is not, so the list must have another one.
	walk->sg = sg_next(walk->sg);
	return hash_walk_new_entry(walk);
}
EXPORT_SYMBOL_GPL(crypto_hash_walk_done);

int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
	return hash_walk_first(req, walk, 0);
}
EXPORT_SYMBOL_GPL(crypto_hash_walk_first);

// The same for walks that may sleep between their steps.
int crypto_ahash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
	return hash_walk_first(req, walk, CRYPTO_ALG_ASYNC);
}
EXPORT_SYMBOL_GPL(crypto_ahash_walk_first);

int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc)
{
	struct crypto_hash_walk walk;
	int nbytes;
	// nbytes is in turn a chunk length and a status: the update's result replaces the length and
	// is handed to crypto_hash_walk_done. An empty request returns 0 with no update.
	for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0; nbytes = crypto_hash_walk_done(&walk, nbytes))
		nbytes = crypto_shash_update(desc, (const u8 *)walk.data, (unsigned int)nbytes);
	return nbytes;
}
EXPORT_SYMBOL_GPL(shash_ahash_update);

int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc)
{
	struct crypto_hash_walk walk;
	int nbytes = crypto_hash_walk_first(req, &walk);
	// Without data there is no last chunk to carry the finup, so the digest is finished directly.
	if (!nbytes)
		return crypto_shash_final(desc, req->result);
	do {
		// The last chunk goes through finup, which also writes the digest; earlier ones are plain
		// updates.
		nbytes = crypto_hash_walk_last(&walk)
				 ? crypto_shash_finup(desc, (const u8 *)walk.data, (unsigned int)nbytes, req->result)
				 : crypto_shash_update(desc, (const u8 *)walk.data, (unsigned int)nbytes);
		nbytes = crypto_hash_walk_done(&walk, nbytes);
	} while (nbytes > 0);
	return nbytes;
}
EXPORT_SYMBOL_GPL(shash_ahash_finup);

int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc)
{
	unsigned int nbytes = req->nbytes;
	struct scatterlist *sg = req->src;
	unsigned int offset = sg->offset;
	// One-shot path for data lying wholly in the first entry and page: with 4096-byte pages and
	// offset 4000, up to 96 bytes. Empty or longer input takes init and finup below.
	if (nbytes && nbytes <= min(sg->length, (unsigned int)(PAGE_SIZE - offset))) {
		// One call over the one mapped page.
		u8 *data = (u8 *)page_address(sg_page(sg));
		return crypto_shash_digest(desc, data + offset, nbytes, req->result);
	}
	int err = crypto_shash_init(desc);
	return err ? err : shash_ahash_finup(req, desc);
}
EXPORT_SYMBOL_GPL(shash_ahash_digest);

int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_ahash_alignmask(tfm);
	int err;
	if ((unsigned long)key & alignmask)
		err = ahash_setkey_unaligned(tfm, key, keylen);
	else
		err = tfm->setkey(tfm, key, keylen);
	// After a failed setkey the transform counts as having no key, even if an earlier one had
	// worked.
	if (unlikely(err)) {
		ahash_set_needkey(tfm);
		return err;
	}
	crypto_ahash_clear_flags(tfm, CRYPTO_TFM_NEED_KEY);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_ahash_setkey);

// The operation comes from the transform, not the algorithm, so native and adapted hashes take the
// same path.
int crypto_ahash_final(struct ahash_request *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->final); }
EXPORT_SYMBOL_GPL(crypto_ahash_final);

int crypto_ahash_finup(struct ahash_request *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->finup); }
EXPORT_SYMBOL_GPL(crypto_ahash_finup);

int crypto_ahash_digest(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	// Checked before any redirect, so a refused request is left untouched.
	if (crypto_ahash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	return crypto_ahash_op(req, tfm->digest);
}
EXPORT_SYMBOL_GPL(crypto_ahash_digest);

struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_ahash *)crypto_alloc_tfm(alg_name, &crypto_ahash_type, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alloc_ahash);

int crypto_has_ahash(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_ahash_type, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_has_ahash);

int crypto_register_ahash(struct ahash_alg *alg)
{
	int err = ahash_prepare_alg(alg);
	return err ? err : crypto_register_alg(&alg->halg.base);
}
EXPORT_SYMBOL_GPL(crypto_register_ahash);

int crypto_unregister_ahash(struct ahash_alg *alg) { return crypto_unregister_alg(&alg->halg.base); }
EXPORT_SYMBOL_GPL(crypto_unregister_ahash);

int crypto_register_ahashes(struct ahash_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_ahash, crypto_unregister_ahash);
}
EXPORT_SYMBOL_GPL(crypto_register_ahashes);

void crypto_unregister_ahashes(struct ahash_alg *algs, int count)
{
	// Last registered goes first.
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_ahash(&algs[i]);
}
EXPORT_SYMBOL_GPL(crypto_unregister_ahashes);

int ahash_register_instance(struct crypto_template *tmpl, struct ahash_instance *inst)
{
	int err = ahash_prepare_alg(&inst->alg);
	return err ? err : crypto_register_instance(tmpl, &inst->s.base);
}
EXPORT_SYMBOL_GPL(ahash_register_instance);

// Fits instances whose context begins with their one spawn; an instance holding more than that
// needs its own free.
void ahash_free_instance(struct crypto_instance *inst)
{
	crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
	kfree(container_of(inst, struct ahash_instance, s.base));
}
EXPORT_SYMBOL_GPL(ahash_free_instance);

int crypto_init_ahash_spawn(struct crypto_ahash_spawn *spawn, struct hash_alg_common *alg,
			    struct crypto_instance *inst)
{
	// The ahash type is given even for a shash algorithm, so transforms made from the spawn come
	// up through the adapter.
	return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_ahash_type);
}
EXPORT_SYMBOL_GPL(crypto_init_ahash_spawn);

struct hash_alg_common *ahash_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_attr_alg2(rta, &crypto_ahash_type, type, mask);
	// An error pointer is passed on unconverted. On success the caller owns a reference and must
	// drop it with crypto_mod_put, as crypto_authenc_form_create does.
	return IS_ERR(alg) ? (struct hash_alg_common *)alg : __crypto_hash_alg_common(alg);
}
EXPORT_SYMBOL_GPL(ahash_attr_alg);

bool crypto_hash_alg_has_setkey(struct hash_alg_common *halg)
{
	struct crypto_alg *alg = &halg->base;
	// The container_of below holds only for native algorithms, so shash ones are asked through
	// their own structure.
	if (alg->cra_type != &crypto_ahash_type)
		return crypto_shash_alg_has_setkey(__crypto_shash_alg(alg));
	return container_of(halg, struct ahash_alg, halg)->setkey != nullptr;
}
EXPORT_SYMBOL_GPL(crypto_hash_alg_has_setkey);
