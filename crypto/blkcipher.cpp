// The synchronous block cipher kind (blkcipher): its type record, which also lets such an
// algorithm serve as an asynchronous one through adapters, and its walk, which steps
// through a descriptor's scatterlists with a bounce page for unaligned addresses and a slow
// buffer for blocks split across pages or entries.
#include "internal.h"

#include <ombri/bug.h>
#include <ombri/crypto/aead.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/gfp.h>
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

// The unmap helpers take the address that the map helpers stored, so it must not be overwritten in
// between. blkcipher_next_copy therefore unmaps the source before pointing it at the bounce page.
void blkcipher_map_src(struct blkcipher_walk *walk) { walk->src.virt.addr = (u8 *)scatterwalk_map(&walk->in); }
void blkcipher_map_dst(struct blkcipher_walk *walk) { walk->dst.virt.addr = (u8 *)scatterwalk_map(&walk->out); }
void blkcipher_unmap_src(struct blkcipher_walk *walk) { scatterwalk_unmap(walk->src.virt.addr); }
void blkcipher_unmap_dst(struct blkcipher_walk *walk) { scatterwalk_unmap(walk->dst.virt.addr); }

int blkcipher_walk_next(struct blkcipher_desc *desc, struct blkcipher_walk *walk);

// The two spots of a slow step: the output block first, the input one after it.
int blkcipher_next_slow(struct blkcipher_desc *desc, struct blkcipher_walk *walk, unsigned int bsize,
			unsigned int alignmask)
{
	unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);
	// A bounce page already held doubles as the slow buffer. blkcipher_walk_done compares the two
	// pointers so that the page isn't freed twice.
	if (!walk->buffer)
		walk->buffer = (u8 *)walk->page;
	if (!walk->buffer) {
		// kmalloc is counted on for CRYPTO_MINALIGN only, and the last term pays for aligning
		// further. With 16-byte blocks, alignmask 15 and a CRYPTO_MINALIGN of 8 this is 48 - 16 +
		// 8 = 40: up to 8 bytes lost to alignment, then two blocks. The buffer is kept for later
		// slow steps.
		unsigned int n = aligned_bsize * 3 - (alignmask + 1) + (alignmask & ~(CRYPTO_MINALIGN - 1));
		walk->buffer = (u8 *)kmalloc(n, GFP_ATOMIC);
		if (!walk->buffer)
			return blkcipher_walk_done(desc, walk, -ENOMEM);
	}
	walk->dst.virt.addr = crypto_walk_spot(PTR_ALIGN(walk->buffer, alignmask + 1), bsize);
	walk->src.virt.addr = crypto_walk_spot(walk->dst.virt.addr + aligned_bsize, bsize);
	// This copy also moves walk->in past the block, which is why blkcipher_walk_done skips its own
	// advance after a bounce step.
	scatterwalk_copychunks(walk->src.virt.addr, &walk->in, bsize, 0);
	walk->nbytes = bsize;
	walk->flags |= BLKCIPHER_STEP_BOUNCE;
	return 0;
}

int blkcipher_next_copy(struct blkcipher_walk *walk)
{
	u8 *tmp = (u8 *)walk->page;
	blkcipher_map_src(walk);
	memcpy(tmp, walk->src.virt.addr, walk->nbytes);
	blkcipher_unmap_src(walk);
	// Source and destination become the same page, so the cipher works in place there and
	// blkcipher_walk_done copies the result out.
	walk->src.virt.addr = tmp;
	walk->dst.virt.addr = tmp;
	return 0;
}

int blkcipher_next_fast(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	return crypto_walk_fast_step(walk, BLKCIPHER_STEP_PAGES, BLKCIPHER_STEP_SEPARATE);
}

int blkcipher_walk_next(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	unsigned int n = walk->total;
	int err;
	// A tail shorter than the cipher's block ends the walk with an error, even though earlier
	// blocks have already been written. With 16-byte blocks, 20 bytes yield one good block and
	// then -EINVAL for the remaining 4.
	if (unlikely(n < walk->cipher_blocksize)) {
		desc->flags |= CRYPTO_TFM_RES_BAD_BLOCK_LEN;
		return blkcipher_walk_done(desc, walk, -EINVAL);
	}
	// The walk's block may be larger than the cipher's: for a cipher block of 1 and a walk block
	// of 16, a 5-byte tail is a valid step of 5.
	unsigned int bsize = min(walk->walk_blocksize, n);
	// These describe one step and are chosen anew; BLKCIPHER_STEP_PAGES holds for the whole walk
	// and stays.
	walk->flags &= ~(BLKCIPHER_STEP_BOUNCE | BLKCIPHER_STEP_COPY | BLKCIPHER_STEP_SEPARATE);
	if (!scatterwalk_aligned(&walk->in, walk->alignmask) || !scatterwalk_aligned(&walk->out, walk->alignmask)) {
		walk->flags |= BLKCIPHER_STEP_COPY;
		if (!walk->page) {
			walk->page = (void *)__get_free_page(GFP_ATOMIC);
			// Without a bounce page the step goes the slow way.
			if (!walk->page)
				n = 0;
		}
	}
	// A step can't exceed what lies in one piece on both sides. With 40 bytes left in the source
	// piece, 24 in the destination and 16-byte blocks, n is 24; the cipher does 16 and hands back
	// 8, and the next step finds 8 < 16 and goes the slow way.
	n = scatterwalk_clamp(&walk->in, n);
	n = scatterwalk_clamp(&walk->out, n);
	if (unlikely(n < bsize)) {
		err = blkcipher_next_slow(desc, walk, bsize, walk->alignmask);
		goto set_phys;
	}
	walk->nbytes = n;
	if (walk->flags & BLKCIPHER_STEP_COPY) {
		err = blkcipher_next_copy(walk);
		goto set_phys;
	}
	return blkcipher_next_fast(desc, walk);

set_phys:
	// Slow and copy steps leave plain kernel addresses, which a page-based walk needs as page and
	// offset. After an error the buffers have already been freed, so they aren't touched.
	if (!err && (walk->flags & BLKCIPHER_STEP_PAGES)) {
		u8 *src = walk->src.virt.addr, *dst = walk->dst.virt.addr;
		walk->src.phys.page = virt_to_page(src);
		walk->dst.phys.page = virt_to_page(dst);
		walk->src.phys.offset = offset_in_page(src);
		walk->dst.phys.offset = offset_in_page(dst);
	}
	return err;
}

// Moves a misaligned IV into an aligned buffer that the slow steps then share, so its size covers
// their two spots as well as the IV.
int blkcipher_copy_iv(struct blkcipher_walk *walk)
{
	unsigned int bs = walk->walk_blocksize;
	unsigned int aligned_bs = ALIGN(bs, walk->alignmask + 1);
	unsigned int size = aligned_bs * 2 + walk->ivsize + max(aligned_bs, walk->ivsize) - (walk->alignmask + 1) +
			    (walk->alignmask & ~(CRYPTO_MINALIGN - 1));
	walk->buffer = (u8 *)kmalloc(size, GFP_ATOMIC);
	if (!walk->buffer)
		return -ENOMEM;
	// After the two block-sized spots a slow step uses.
	u8 *iv = PTR_ALIGN(walk->buffer, walk->alignmask + 1);
	// These calls must place the spots as blkcipher_next_slow does, or a slow step would overwrite
	// the IV. With 16-byte blocks and alignment, and no spot shifted, output is at 0, input at 16
	// and the IV at 32.
	iv = crypto_walk_spot(iv, bs) + aligned_bs;
	iv = crypto_walk_spot(iv, bs) + aligned_bs;
	iv = crypto_walk_spot(iv, walk->ivsize);
	walk->iv = (u8 *)memcpy(iv, walk->iv, walk->ivsize);
	return 0;
}

// The caller must have set walk->total and both scatterlist pointers, and the walk's sizes must be
// filled in before this runs.
int blkcipher_walk_first(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	if (WARN_ON_ONCE(in_irq()))
		return -EDEADLK;
	walk->iv = (u8 *)desc->info;
	// With nothing to do, nbytes is 0 and the return value too, so a caller looping on nbytes does
	// no step and has no buffers to release.
	walk->nbytes = walk->total;
	if (unlikely(!walk->total))
		return 0;
	// Cleared before blkcipher_copy_iv, which may set it; blkcipher_next_slow takes a non-null
	// buffer as ready for use.
	walk->buffer = nullptr;
	if (unlikely((unsigned long)walk->iv & walk->alignmask)) {
		int err = blkcipher_copy_iv(walk);
		if (err)
			return err;
	}
	scatterwalk_start(&walk->in, walk->in.sg);
	scatterwalk_start(&walk->out, walk->out.sg);
	walk->page = nullptr;
	return blkcipher_walk_next(desc, walk);
}

void blkcipher_walk_setup(struct blkcipher_desc *desc, struct blkcipher_walk *walk, unsigned int walk_bs)
{
	struct crypto_tfm *tfm = crypto_blkcipher_tfm(desc->tfm);
	walk->walk_blocksize = walk_bs;
	walk->cipher_blocksize = crypto_tfm_alg_blocksize(tfm);
	walk->ivsize = crypto_blkcipher_ivsize(desc->tfm);
	walk->alignmask = crypto_tfm_alg_alignmask(tfm);
}

int blkcipher_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct blkcipher_alg *cipher = &tfm->__crt_alg->cra_blkcipher;
	return crypto_legacy_setkey(tfm, key, keylen, cipher->min_keysize, cipher->max_keysize,
				    [](struct crypto_tfm *t, const u8 *k, unsigned int n) {
					    return t->__crt_alg->cra_blkcipher.setkey(t, k, n);
				    });
}

int async_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	return blkcipher_setkey(crypto_ablkcipher_tfm(tfm), key, keylen);
}

// The cipher runs inside the call and its result is returned directly; this adapter doesn't invoke
// the request's completion. The request's info serves as the descriptor's IV, so a walk leaves the
// updated IV there.
int async_crypt(struct ablkcipher_request *req, bool encrypt)
{
	struct crypto_tfm *tfm = req->base.tfm;
	struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;
	struct blkcipher_desc desc = {__crypto_blkcipher_cast(tfm), req->info, req->base.flags};
	return (encrypt ? alg->encrypt : alg->decrypt)(&desc, req->dst, req->src, req->nbytes);
}
int async_encrypt(struct ablkcipher_request *req) { return async_crypt(req, true); }
int async_decrypt(struct ablkcipher_request *req) { return async_crypt(req, false); }

// The mask must cover all the type bits; a partial one selects the asynchronous adapters. The
// context size and the init both rely on this test, since one reserves the IV room that the other
// points to.
bool crypto_blkcipher_sync_use(u32 mask) { return (mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK; }

unsigned int crypto_blkcipher_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
	struct blkcipher_alg *cipher = &alg->cra_blkcipher;
	unsigned int len = alg->cra_ctxsize;
	// A synchronous user gets room for the stored IV after the aligned context.
	if (crypto_blkcipher_sync_use(mask) && cipher->ivsize) {
		// For a context of 244 bytes, alignmask 15 and a 16-byte IV this gives 256 + 16 = 272.
		// crypto_init_blkcipher_ops finds the IV by the same rounding, 256 past the aligned
		// context, so the two must change together.
		len = ALIGN(len, (unsigned long)alg->cra_alignmask + 1);
		len += cipher->ivsize;
	}
	return len;
}

int crypto_init_blkcipher_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;
	if (alg->ivsize > PAGE_SIZE / 8)
		return -EINVAL;
	if (crypto_blkcipher_sync_use(mask)) {
		struct blkcipher_tfm *crt = &tfm->crt_blkcipher;
		unsigned long align = crypto_tfm_alg_alignmask(tfm) + 1;
		crt->setkey = blkcipher_setkey;
		crt->encrypt = alg->encrypt;
		crt->decrypt = alg->decrypt;
		unsigned long addr = (unsigned long)crypto_tfm_ctx(tfm);
		addr = ALIGN(addr, align);
		addr += ALIGN(tfm->__crt_alg->cra_ctxsize, align);
		// Set even when ivsize is 0; no room was reserved then, so it must not be followed.
		crt->iv = (void *)addr;
		return 0;
	}
	struct ablkcipher_tfm *crt = &tfm->crt_ablkcipher;
	crt->setkey = async_setkey;
	crt->encrypt = async_encrypt;
	crt->decrypt = async_decrypt;
	crt->base = __crypto_ablkcipher_cast(tfm);
	crt->ivsize = alg->ivsize;
	return 0;
}

void crypto_blkcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : blkcipher\n");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "min keysize  : %u\n", alg->cra_blkcipher.min_keysize);
	seq_printf(m, "max keysize  : %u\n", alg->cra_blkcipher.max_keysize);
	seq_printf(m, "ivsize       : %u\n", alg->cra_blkcipher.ivsize);
	seq_printf(m, "geniv        : <default>\n");
}

int crypto_blkcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_report_blkcipher_put(skb, "blkcipher", "<default>", alg->cra_blocksize,
					   alg->cra_blkcipher.min_keysize, alg->cra_blkcipher.max_keysize,
					   alg->cra_blkcipher.ivsize);
}

} // namespace

const struct crypto_type crypto_blkcipher_type = {
	.ctxsize = crypto_blkcipher_ctxsize,
	.init = crypto_init_blkcipher_ops,
	.show = crypto_blkcipher_show,
	.report = crypto_blkcipher_report,
};
EXPORT_SYMBOL_GPL(crypto_blkcipher_type);

// Ends a step and starts the next. A non-negative err is the number of bytes the cipher left
// undone, a negative one stops the walk.
int blkcipher_walk_done(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err)
{
	if (unlikely(err < 0))
		goto finish;
	{
		// A step of 24 bytes with err 8 has done 16; the other 8 stay in walk->total and come
		// round again.
		unsigned int n = walk->nbytes - (unsigned int)err;
		walk->total -= n;
		int more = walk->total != 0;
		if (walk->flags & BLKCIPHER_STEP_BOUNCE) {
			// A slow step holds one block, done whole or not at all.
			if (WARN_ON(err)) {
				err = -EINVAL;
				goto finish;
			}
			// The output spot is worked out again rather than stored, so this must match
			// blkcipher_next_slow. The copy also moves walk->out on.
			u8 *spot = crypto_walk_spot(PTR_ALIGN(walk->buffer, walk->alignmask + 1), n);
			scatterwalk_copychunks(spot, &walk->out, n, 1);
		} else {
			if (walk->flags & BLKCIPHER_STEP_COPY) {
				blkcipher_map_dst(walk);
				memcpy(walk->dst.virt.addr, walk->page, n);
				blkcipher_unmap_dst(walk);
			} else if (walk->flags & BLKCIPHER_STEP_PAGES) {
			} else if (walk->flags & BLKCIPHER_STEP_SEPARATE) {
				blkcipher_unmap_dst(walk);
				blkcipher_unmap_src(walk);
			} else {
				// Without a separate destination one mapping serves both sides, so it is undone
				// once.
				blkcipher_unmap_src(walk);
			}
			scatterwalk_advance(&walk->in, n);
			scatterwalk_advance(&walk->out, n);
		}
		scatterwalk_done(&walk->in, 0, more);
		scatterwalk_done(&walk->out, 1, more);
		if (more) {
			// Yields between steps only if the caller allowed sleeping.
			if (desc->flags & CRYPTO_TFM_REQ_MAY_SLEEP)
				cond_resched();
			return blkcipher_walk_next(desc, walk);
		}
		err = 0;
	}
finish:
	walk->nbytes = 0;
	// The updated IV must go back to the caller before the buffer is freed, since walk->iv may
	// point into it.
	if (walk->iv != desc->info)
		memcpy(desc->info, walk->iv, walk->ivsize);
	// Equal pointers mean that the buffer is the bounce page, freed below, or that neither was
	// allocated.
	if (walk->buffer != walk->page)
		kfree(walk->buffer);
	if (walk->page)
		free_page((unsigned long)walk->page);
	return err;
}
EXPORT_SYMBOL_GPL(blkcipher_walk_done);

int blkcipher_walk_virt(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	// The flag is set or cleared at each entry point because the walk's later steps and its
	// cleanup read it to tell mapped addresses from page and offset pairs.
	walk->flags &= ~BLKCIPHER_STEP_PAGES;
	blkcipher_walk_setup(desc, walk, crypto_tfm_alg_blocksize(crypto_blkcipher_tfm(desc->tfm)));
	return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL_GPL(blkcipher_walk_virt);

int blkcipher_walk_phys(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	walk->flags |= BLKCIPHER_STEP_PAGES;
	blkcipher_walk_setup(desc, walk, crypto_tfm_alg_blocksize(crypto_blkcipher_tfm(desc->tfm)));
	return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL_GPL(blkcipher_walk_phys);

// Lets a cipher step in units other than its own block size, which still sets the shortest tail
// accepted.
int blkcipher_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk, unsigned int blocksize)
{
	walk->flags &= ~BLKCIPHER_STEP_PAGES;
	blkcipher_walk_setup(desc, walk, blocksize);
	return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL_GPL(blkcipher_walk_virt_block);

int blkcipher_aead_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
				   struct crypto_aead *aead, unsigned int blocksize)
{
	walk->flags &= ~BLKCIPHER_STEP_PAGES;
	// The sizes come from the AEAD and not from desc->tfm, which the walk itself doesn't read; of
	// the descriptor it uses info and flags.
	walk->walk_blocksize = blocksize;
	walk->cipher_blocksize = crypto_aead_blocksize(aead);
	walk->ivsize = crypto_aead_ivsize(aead);
	walk->alignmask = crypto_aead_alignmask(aead);
	return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL_GPL(blkcipher_aead_walk_virt_block);
