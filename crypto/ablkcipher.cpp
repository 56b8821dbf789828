// The asynchronous block cipher kind (ablkcipher): its type record and its walk over page
// and offset pairs, which queues a write-back for every block it has to bounce; the queued
// blocks reach the destination only when the walk is completed.
#include "internal.h"

#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/hardirq.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "legacy_cipher.h"
#include "report.h"

namespace {

// One bounced block waiting for its write-back. The record and its data share a single allocation,
// with data pointing into the space behind the record, so one kfree releases both. dst is a copy
// of the output cursor, because the walk's own cursor has moved on by the time the block is
// written.
struct ablkcipher_bounce_block {
	struct list_head entry;
	struct scatter_walk dst;
	unsigned int len;
	u8 *data;
};

int ablkcipher_walk_next(struct ablkcipher_request *req, struct ablkcipher_walk *walk);

// Copies one block into bounce memory and points source and destination at the same spot, so the
// cipher works in place there. If the allocation fails, the walk is ended with -ENOMEM and src_p
// and dst_p stay unset.
int ablkcipher_next_slow(struct ablkcipher_request *req, struct ablkcipher_walk *walk, unsigned int bsize,
			 unsigned int alignmask, u8 **src_p, u8 **dst_p)
{
	unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);
	unsigned int n = aligned_bsize * 3 - (alignmask + 1) + (alignmask & ~(CRYPTO_MINALIGN - 1));
	struct ablkcipher_bounce_block *p =
		(struct ablkcipher_bounce_block *)kmalloc(n + sizeof(*p), GFP_ATOMIC);
	if (!p)
		return ablkcipher_walk_done(req, walk, -ENOMEM);
	u8 *base = (u8 *)(p + 1);
	u8 *spot = crypto_walk_spot(PTR_ALIGN(base, alignmask + 1), bsize);
	p->len = bsize;
	p->data = spot;
	// This copy also advances the input cursor, which is why ablkcipher_walk_done moves only the
	// output cursor after a bounced step.
	scatterwalk_copychunks(spot, &walk->in, bsize, 0);
	p->dst = walk->out;
	list_add_tail(&p->entry, &walk->buffers);
	*src_p = *dst_p = spot;
	walk->nbytes = bsize;
	walk->flags |= ABLKCIPHER_STEP_BOUNCE;
	return 0;
}

int ablkcipher_walk_next(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
	struct crypto_tfm *tfm = req->base.tfm;
	unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);
	unsigned int n = walk->total;
	// A remainder shorter than a block cannot be processed. With 20 bytes in total and 16-byte
	// blocks, the caller handles 16 and reports 4 left over, and the next step ends here.
	if (unlikely(n < walk->blocksize)) {
		req->base.flags |= CRYPTO_TFM_RES_BAD_BLOCK_LEN;
		return ablkcipher_walk_done(req, walk, -EINVAL);
	}
	// Must be cleared for each step, or a direct step following a bounced one would be finished by
	// the wrong branch of ablkcipher_walk_done.
	walk->flags &= ~ABLKCIPHER_STEP_BOUNCE;
	unsigned int bsize = min(walk->blocksize, n);
	n = scatterwalk_clamp(&walk->in, n);
	n = scatterwalk_clamp(&walk->out, n);
	// A block is bounced if it does not fit in the current piece of either side or if a side is
	// misaligned. With 10 bytes left in the input page and 16-byte blocks, n is 10 and the slow
	// path takes over.
	if (n < bsize || !scatterwalk_aligned(&walk->in, alignmask) || !scatterwalk_aligned(&walk->out, alignmask)) {
		u8 *src, *dst;
		int err = ablkcipher_next_slow(req, walk, bsize, alignmask, &src, &dst);
		// After a failure src and dst hold nothing, so they may be read only once the slow path
		// has succeeded.
		if (err >= 0 && (walk->flags & ABLKCIPHER_STEP_BOUNCE)) {
			walk->src.page = virt_to_page(src);
			walk->dst.page = virt_to_page(dst);
			walk->src.offset = (unsigned int)offset_in_page(src);
			walk->dst.offset = (unsigned int)offset_in_page(dst);
		}
		return err;
	}
	walk->nbytes = n;
	walk->src.page = scatterwalk_page(&walk->in);
	// The cursor's offset counts from the start of the scatterlist entry's page and can exceed one
	// page: with 4096-byte pages, 5000 becomes 904 within the page that scatterwalk_page returns.
	walk->src.offset = (unsigned int)offset_in_page(walk->in.offset);
	walk->dst.page = scatterwalk_page(&walk->out);
	walk->dst.offset = (unsigned int)offset_in_page(walk->out.offset);
	return 0;
}

// Adapts the algorithm's setkey to the crypto_tfm signature that crypto_legacy_setkey takes as its
// callback.
int ablkcipher_setkey_alg(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	return tfm->__crt_alg->cra_ablkcipher.setkey(__crypto_ablkcipher_cast(tfm), key, keylen);
}

int ablkcipher_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct crypto_tfm *base = crypto_ablkcipher_tfm(tfm);
	struct ablkcipher_alg *cipher = &base->__crt_alg->cra_ablkcipher;
	return crypto_legacy_setkey(base, key, keylen, cipher->min_keysize, cipher->max_keysize,
				    ablkcipher_setkey_alg);
}

unsigned int crypto_ablkcipher_ctxsize(struct crypto_alg *alg, u32 type, u32 mask) { return alg->cra_ctxsize; }

int crypto_init_ablkcipher_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	struct ablkcipher_alg *alg = &tfm->__crt_alg->cra_ablkcipher;
	struct ablkcipher_tfm *crt = &tfm->crt_ablkcipher;
	// With 4096-byte pages an IV may have at most 512 bytes.
	if (alg->ivsize > PAGE_SIZE / 8)
		return -EINVAL;
	// Keys go through the wrapper with the length limits, while encrypt and decrypt are the
	// algorithm's own functions.
	crt->setkey = ablkcipher_setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;
	crt->base = __crypto_ablkcipher_cast(tfm);
	crt->ivsize = alg->ivsize;
	return 0;
}

void crypto_ablkcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct ablkcipher_alg *ablkcipher = &alg->cra_ablkcipher;
	seq_printf(m, "type         : ablkcipher\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "min keysize  : %u\n", ablkcipher->min_keysize);
	seq_printf(m, "max keysize  : %u\n", ablkcipher->max_keysize);
	seq_printf(m, "ivsize       : %u\n", ablkcipher->ivsize);
	seq_printf(m, "geniv        : <default>\n");
}

int crypto_ablkcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_report_blkcipher_put(skb, "ablkcipher", "<default>", alg->cra_blocksize,
					   alg->cra_ablkcipher.min_keysize, alg->cra_ablkcipher.max_keysize,
					   alg->cra_ablkcipher.ivsize);
}

} // namespace

const struct crypto_type crypto_ablkcipher_type = {
	.ctxsize = crypto_ablkcipher_ctxsize,
	.init = crypto_init_ablkcipher_ops,
	.show = crypto_ablkcipher_show,
	.report = crypto_ablkcipher_report,
};
EXPORT_SYMBOL_GPL(crypto_ablkcipher_type);

// To be called once the data in the bounce blocks is final, as this is what carries it to the
// destination. ablkcipher_walk_done leaves the list alone, even on an error. The safe form of the
// loop is needed because each entry is freed on the way.
void __ablkcipher_walk_complete(struct ablkcipher_walk *walk)
{
	struct ablkcipher_bounce_block *p, *tmp;
	list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
		scatterwalk_copychunks(p->data, &p->dst, p->len, 1);
		list_del(&p->entry);
		kfree(p);
	}
}
EXPORT_SYMBOL_GPL(__ablkcipher_walk_complete);

// Ends a step and starts the next one. A negative err aborts the walk; otherwise err is the number
// of bytes of the step left unprocessed, so 20 bytes with err 4 count as 16 done.
int ablkcipher_walk_done(struct ablkcipher_request *req, struct ablkcipher_walk *walk, int err)
{
	struct crypto_tfm *tfm = req->base.tfm;
	if (unlikely(err < 0))
		goto finish;
	{
		unsigned int n = walk->nbytes - (unsigned int)err;
		walk->total -= n;
		int more = walk->total != 0;
		if (likely(!(walk->flags & ABLKCIPHER_STEP_BOUNCE))) {
			scatterwalk_advance(&walk->in, n);
			scatterwalk_advance(&walk->out, n);
		} else if (WARN_ON(err)) {
			err = -EINVAL;
			goto finish;
		} else {
			// The write-back copies later: here the output cursor only moves on.
			for (;;) {
				// The block may span scatterlist entries: with 16 bytes to go and 10 left in this
				// one, the cursor advances by 10, starts the next entry and advances by 6.
				unsigned int len_this_page = scatterwalk_pagelen(&walk->out);
				if (len_this_page > n)
					len_this_page = n;
				scatterwalk_advance(&walk->out, len_this_page);
				if (n == len_this_page)
					break;
				n -= len_this_page;
				scatterwalk_start(&walk->out, sg_next(walk->out.sg));
			}
		}
		scatterwalk_done(&walk->in, 0, more);
		scatterwalk_done(&walk->out, 1, more);
		if (more) {
			if (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP)
				cond_resched();
			return ablkcipher_walk_next(req, walk);
		}
		err = 0;
	}
finish:
	// Reached on success and on error alike; an nbytes of 0 marks the walk as over. If the walk
	// used an aligned copy of the IV, its final value goes back to the request before the copy is
	// freed.
	walk->nbytes = 0;
	if (walk->iv != req->info)
		memcpy(req->info, walk->iv, tfm->crt_ablkcipher.ivsize);
	kfree(walk->iv_buffer);
	return err;
}
EXPORT_SYMBOL_GPL(ablkcipher_walk_done);

// The caller sets total and the scatterlists of in and out beforehand. An empty request returns 0
// with nbytes 0.
int ablkcipher_walk_phys(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
	struct crypto_tfm *tfm = req->base.tfm;
	unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);
	walk->blocksize = crypto_tfm_alg_blocksize(tfm);
	if (WARN_ON_ONCE(in_irq()))
		return -EDEADLK;
	walk->iv = (u8 *)req->info;
	walk->nbytes = walk->total;
	if (unlikely(!walk->total))
		return 0;
	// Null unless a copy is made below, so that the kfree at the end of the walk has no effect for
	// an aligned IV.
	walk->iv_buffer = nullptr;
	if (unlikely((unsigned long)walk->iv & alignmask)) {
		unsigned int bs = walk->blocksize, ivsize = tfm->crt_ablkcipher.ivsize;
		unsigned int aligned_bs = ALIGN(bs, alignmask + 1);
		unsigned int size = aligned_bs * 2 + ivsize + max(aligned_bs, ivsize) - (alignmask + 1);
		walk->iv_buffer = (u8 *)kmalloc(size, GFP_ATOMIC);
		if (!walk->iv_buffer)
			return -ENOMEM;
		u8 *iv = PTR_ALIGN(walk->iv_buffer, alignmask + 1);
		iv = crypto_walk_spot(iv, bs) + aligned_bs;
		iv = crypto_walk_spot(iv, bs) + aligned_bs;
		iv = crypto_walk_spot(iv, ivsize);
		// memcpy returns its destination, so walk->iv now differs from req->info, and that
		// difference tells ablkcipher_walk_done to copy the IV back.
		walk->iv = (u8 *)memcpy(iv, walk->iv, ivsize);
	}
	scatterwalk_start(&walk->in, walk->in.sg);
	scatterwalk_start(&walk->out, walk->out.sg);
	return ablkcipher_walk_next(req, walk);
}
EXPORT_SYMBOL_GPL(ablkcipher_walk_phys);
