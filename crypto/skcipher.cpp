// The skcipher front end and its walk. The walk hands an algorithm its request a step at a
// time: straight from the pages when they are aligned and a block does not straddle an
// entry, through a bounce page when an address is unaligned, and through a small slow
// buffer when a block is split across pages or entries.
#include "internal.h"

#include <ombri/bug.h>
#include <ombri/crypto/aead.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/gfp.h>
#include <ombri/hardirq.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "report.h"

namespace {

// Sizes no algorithm may exceed: an eighth of a page.
constexpr unsigned int skcipher_max_size = PAGE_SIZE / 8;

// The two legacy block cipher kinds are served through adapters.
bool skcipher_is_legacy(const struct crypto_alg *alg)
{
	return alg->cra_type == &crypto_blkcipher_type || alg->cra_type == &crypto_ablkcipher_type;
}

// Allocations made while stepping follow the walk's own sleep flag, not the request's, so clearing
// the flag between steps turns the later ones atomic.
gfp_t skcipher_walk_gfp(struct skcipher_walk *walk)
{
	return walk->flags & SKCIPHER_STEP_MAY_SLEEP ? GFP_KERNEL : GFP_ATOMIC;
}

// The mapped address is kept in the walk itself, and the unmap helpers pass that same field back.
// Code that points src or dst elsewhere must unmap first, as skcipher_next_copy does before it
// switches to the bounce page.
void skcipher_map_src(struct skcipher_walk *walk) { walk->src.virt.addr = scatterwalk_map(&walk->in); }
void skcipher_map_dst(struct skcipher_walk *walk) { walk->dst.virt.addr = scatterwalk_map(&walk->out); }
void skcipher_unmap_src(struct skcipher_walk *walk) { scatterwalk_unmap(walk->src.virt.addr); }
void skcipher_unmap_dst(struct skcipher_walk *walk) { scatterwalk_unmap(walk->dst.virt.addr); }

int skcipher_walk_next(struct skcipher_walk *walk);

// The slow step's block goes out now, or (asynchronous walks) at completion: then the
// output cursor only moves past it.
unsigned int skcipher_done_slow(struct skcipher_walk *walk, unsigned int bsize)
{
	// With no buffer address, mode 2 moves the cursor and copies nothing; the data follows from
	// the queued record in skcipher_walk_complete.
	if (walk->flags & SKCIPHER_STEP_PAGES) {
		scatterwalk_copychunks(nullptr, &walk->out, bsize, 2);
		return 0;
	}
	// This repeats the address calculation of skcipher_next_slow. Buffer, alignmask and bsize must
	// be the same in both, or the bytes written out would not be the ones the algorithm produced.
	u8 *addr = crypto_walk_spot(PTR_ALIGN(walk->buffer, walk->alignmask + 1), bsize);
	scatterwalk_copychunks(addr, &walk->out, bsize, 1);
	// Zero tells skcipher_walk_done that nothing is left to advance: the input cursor moved when
	// the block was read in, and the output cursor has just moved here.
	return 0;
}

// A write-back an asynchronous walk queues for a bounced step: done when the walk is
// completed, once the hardware has finished.
struct skcipher_walk_bounce {
	struct list_head entry;
	// A copy of the output cursor as it stood at this step, since walk->out moves on long before
	// the write-back happens.
	struct scatter_walk dst;
	unsigned int len;
	// Points into a bounce page for a copy step; null for a slow step, whose bytes lie in the
	// record's own buffer.
	u8 *data;
	u8 buffer[];
};
// The slow step's alignment sum depends on this size: 48 is a multiple of 16 but not of 32, so the
// inline buffer of a suitably aligned record is certain of 16-byte alignment and no more.
static_assert(sizeof(struct skcipher_walk_bounce) == 48);

bool skcipher_walk_pages(const struct skcipher_walk *walk) { return walk->flags & SKCIPHER_STEP_PAGES; }

// Gathers one block of bsize bytes from the input into contiguous memory and lets the algorithm
// work on it in place. A synchronous walk reuses one buffer for its slow steps; an asynchronous
// one needs a fresh record for each, because earlier blocks are still waiting for the hardware.
int skcipher_next_slow(struct skcipher_walk *walk, unsigned int bsize)
{
	bool phys = skcipher_walk_pages(walk);
	unsigned int alignmask = walk->alignmask;
	struct skcipher_walk_bounce *p = nullptr;
	u8 *buffer;
	if (!phys) {
		// A buffer left by skcipher_copy_iv is used first: its front has room for a stride, with
		// the IV behind it. Failing that, the bounce page serves, which is why the freeing code
		// compares buffer with page.
		if (!walk->buffer)
			walk->buffer = walk->page;
		buffer = walk->buffer;
	} else {
		buffer = nullptr;
	}
	if (!buffer) {
		// The record's inline buffer is only 16-byte aligned.
		const unsigned int a = phys ? 15 : CRYPTO_MINALIGN - 1;
		unsigned int n = bsize;
		// Room to reach the wanted alignment from the one the allocation already has. With
		// alignmask 63 and a at 15 this adds 48 bytes.
		n += alignmask & ~a;
		// Slack for crypto_walk_spot to shift the block within the buffer. It is zero when bsize
		// is no larger than the alignment, as with 16-byte blocks and alignmask 15.
		n += (bsize - 1) & ~(alignmask | a);
		if (phys)
			n += sizeof(struct skcipher_walk_bounce);
		// On failure walk->nbytes is still 0, so skcipher_walk_done skips the step handling, goes
		// straight to its cleanup and hands the error back.
		void *v = kzalloc(n, skcipher_walk_gfp(walk));
		if (!v)
			return skcipher_walk_done(walk, -ENOMEM);
		if (phys) {
			p = (struct skcipher_walk_bounce *)v;
			p->len = bsize;
			// The output cursor has to be saved before skcipher_walk_done moves it past this
			// block.
			p->dst = walk->out;
			p->data = nullptr;
			list_add_tail(&p->entry, &walk->buffers);
			buffer = p->buffer;
		} else {
			walk->buffer = buffer = (u8 *)v;
		}
	}
	u8 *spot = crypto_walk_spot(PTR_ALIGN(buffer, alignmask + 1), bsize);
	walk->dst.virt.addr = spot;
	walk->src.virt.addr = spot;
	// This also advances the input cursor by bsize, so skcipher_walk_done must not advance it
	// again for a completed slow step.
	scatterwalk_copychunks(spot, &walk->in, bsize, 0);
	walk->nbytes = bsize;
	walk->flags |= SKCIPHER_STEP_BOUNCE;
	return 0;
}

// Copies the step's input to the bounce page, where the algorithm works in place. A synchronous
// walk writes the result back in skcipher_walk_done; an asynchronous one queues a record and may
// pack several steps into one page.
int skcipher_next_copy(struct skcipher_walk *walk)
{
	u8 *tmp = walk->page;
	skcipher_map_src(walk);
	memcpy(tmp, walk->src.virt.addr, walk->nbytes);
	skcipher_unmap_src(walk);
	walk->src.virt.addr = tmp;
	walk->dst.virt.addr = tmp;
	if (!skcipher_walk_pages(walk))
		return 0;
	auto *p = (struct skcipher_walk_bounce *)kmalloc(sizeof(struct skcipher_walk_bounce), skcipher_walk_gfp(walk));
	if (!p)
		return -ENOMEM;
	p->data = walk->page;
	p->len = walk->nbytes;
	p->dst = walk->out;
	// Records go to the tail, so completion writes them back in the order of the steps.
	list_add_tail(&p->entry, &walk->buffers);
	// The next step takes the page on, unless a stride would not fit: then the record that
	// reaches the end owns the page.
	if (offset_in_page(walk->page) + walk->nbytes + walk->stride > PAGE_SIZE)
		walk->page = nullptr;
	else
		walk->page += walk->nbytes;
	return 0;
}

// An asynchronous walk hands out pages and offsets.
int skcipher_set_phys(struct skcipher_walk *walk, int err)
{
	if (err || !skcipher_walk_pages(walk))
		return err;
	// Both addresses are read before a phys field is written, so the conversion holds even where
	// virt and phys share storage.
	u8 *src = (u8 *)walk->src.virt.addr, *dst = (u8 *)walk->dst.virt.addr;
	walk->src.phys.page = virt_to_page(src);
	walk->dst.phys.page = virt_to_page(dst);
	walk->src.phys.offset = offset_in_page(src);
	walk->dst.phys.offset = offset_in_page(dst);
	return 0;
}

// Works on the request's own pages. The separate flag matters later: without it skcipher_walk_done
// undoes a single mapping, the source's; with it, the destination's as well.
int skcipher_next_fast(struct skcipher_walk *walk)
{
	return crypto_walk_fast_step(walk, SKCIPHER_STEP_PAGES, SKCIPHER_STEP_SEPARATE);
}

// Chooses how the next step is served and sets walk->nbytes to its size. That size need not be a
// multiple of the block: the algorithm reports what it left over to skcipher_walk_done. With
// 16-byte blocks, 100 bytes to go and 40 left in the entry, the step offers 40; the algorithm does
// 32 and reports 8, and the next step has 8 contiguous bytes, fewer than 16, so it takes the slow
// path.
int skcipher_walk_next(struct skcipher_walk *walk)
{
	// The flags describe one step only. A stale one would make skcipher_walk_done unmap or copy
	// for the wrong kind of step.
	walk->flags &= ~(SKCIPHER_STEP_BOUNCE | SKCIPHER_STEP_COPY | SKCIPHER_STEP_SEPARATE);
	unsigned int n = walk->total;
	// The least a step must offer: a stride, or the whole rest if that is shorter, but no less
	// than a block. With stride 64 and blocksize 16, a rest of 40 gives 40 and a rest of 5 gives
	// 16.
	unsigned int bsize = min(walk->stride, max(n, walk->blocksize));
	// Each clamp can shrink n to what its cursor has contiguous, so the result suits both source
	// and destination.
	n = scatterwalk_clamp(&walk->in, n);
	n = scatterwalk_clamp(&walk->out, n);

	if (unlikely(n < bsize)) {
		// The request is no whole number of blocks.
		if (unlikely(walk->total < walk->blocksize))
			return skcipher_walk_done(walk, -EINVAL);
		return skcipher_set_phys(walk, skcipher_next_slow(walk, bsize));
	}
	if (unlikely((walk->in.offset | walk->out.offset) & walk->alignmask)) {
		// A page from an earlier copy step is kept and used again. If none can be had, the slow
		// path still makes progress with a much smaller buffer, one block at a time.
		if (!walk->page) {
			walk->page = (u8 *)__get_free_page(skcipher_walk_gfp(walk));
			if (!walk->page)
				return skcipher_set_phys(walk, skcipher_next_slow(walk, bsize));
		}
		// In an asynchronous walk the page pointer may stand partway through the page, so the step
		// is held to what remains: at offset 4000 of a 4096-byte page, at most 96 bytes.
		walk->nbytes = min(n, (unsigned int)(PAGE_SIZE - offset_in_page(walk->page)));
		walk->flags |= SKCIPHER_STEP_COPY;
		return skcipher_set_phys(walk, skcipher_next_copy(walk));
	}
	walk->nbytes = n;
	return skcipher_next_fast(walk);
}

// Moves a misaligned IV into an aligned copy that walk->iv then points to; walk->oiv keeps the
// caller's address for the copy back at the end. The buffer is laid out as one stride for slow
// steps followed by the IV.
int skcipher_copy_iv(struct skcipher_walk *walk)
{
	const unsigned int a = CRYPTO_MINALIGN - 1;
	unsigned int alignmask = walk->alignmask;
	unsigned int ivsize = walk->ivsize;
	unsigned int bs = walk->stride;
	// Rounding the stride up keeps the IV behind it aligned: a stride of 8 with alignmask 15 puts
	// the IV 16 bytes in.
	unsigned int aligned_bs = ALIGN(bs, alignmask + 1);
	unsigned int size = alignmask & ~a;
	// With CRYPTO_MINALIGN at 8, alignmask 15 and a stride and IV of 16 each, the sum is 8 + 32 +
	// 0 = 40 bytes.
	size += aligned_bs + ivsize;
	size += (bs - 1) & ~(alignmask | a);

	walk->buffer = (u8 *)kmalloc(size, skcipher_walk_gfp(walk));
	if (!walk->buffer)
		return -ENOMEM;
	u8 *iv = PTR_ALIGN(walk->buffer, alignmask + 1);
	iv = crypto_walk_spot(iv, bs) + aligned_bs;
	walk->iv = memcpy(iv, walk->iv, walk->ivsize);
	return 0;
}

// Common start of the virtual, asynchronous and AEAD walks. Cursors, total, IV, sizes and the
// sleep flag must be set before the call, because it already performs the first step.
int skcipher_walk_first(struct skcipher_walk *walk)
{
	if (WARN_ON_ONCE(in_irq()))
		return -EDEADLK;
	// Cleared before the IV copy, which may fill it; skcipher_next_slow and the final cleanup both
	// go by whether it is null.
	walk->buffer = nullptr;
	if (unlikely((unsigned long)walk->iv & walk->alignmask)) {
		int err = skcipher_copy_iv(walk);
		if (err)
			return err;
	}
	walk->page = nullptr;
	return skcipher_walk_next(walk);
}

int skcipher_walk_skcipher(struct skcipher_walk *walk, struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	struct skcipher_alg *alg = crypto_skcipher_alg(tfm);
	walk->total = req->cryptlen;
	// With an empty request the walk returns 0 and nbytes stays 0, which tells the caller's loop
	// that there is nothing to process.
	walk->nbytes = 0;
	walk->iv = req->iv;
	walk->oiv = req->iv;
	if (unlikely(!walk->total))
		return 0;
	scatterwalk_start(&walk->in, req->src);
	scatterwalk_start(&walk->out, req->dst);
	walk->flags &= ~SKCIPHER_STEP_MAY_SLEEP;
	if (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP)
		walk->flags |= SKCIPHER_STEP_MAY_SLEEP;
	walk->blocksize = crypto_skcipher_blocksize(tfm);
	// A legacy algorithm is not embedded in a skcipher_alg, so walksize must not be read from it;
	// its block size is the stride instead.
	walk->stride = skcipher_is_legacy(&alg->base) ? walk->blocksize : alg->walksize;
	walk->ivsize = crypto_skcipher_ivsize(tfm);
	walk->alignmask = crypto_skcipher_alignmask(tfm);
	return skcipher_walk_first(walk);
}

// Flags the transform as unusable until a key is set. Keyless algorithms, with a keysize of 0, are
// left alone, so crypto_skcipher_encrypt and crypto_skcipher_decrypt let them through.
void skcipher_set_needkey(struct crypto_skcipher *tfm)
{
	if (tfm->keysize)
		crypto_skcipher_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
}

int skcipher_setkey_unaligned(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_skcipher_alignmask(tfm);
	struct skcipher_alg *cipher = crypto_skcipher_alg(tfm);
	// The extra alignmask bytes leave room to move the start up to an aligned address. GFP_ATOMIC
	// lets the key be set where sleeping is not allowed.
	u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);
	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = PTR_ALIGN(buffer, alignmask + 1);
	memcpy(alignbuffer, key, keylen);
	int ret = cipher->setkey(tfm, alignbuffer, keylen);
	// The buffer held a copy of the key, so it is wiped as it is freed, whether or not the key was
	// accepted.
	kzfree(buffer);
	return ret;
}

// Checks the length, realigns the key if need be and keeps the need-key flag in step with the
// outcome. A length outside the range returns early and leaves that flag as it was.
int skcipher_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct skcipher_alg *cipher = crypto_skcipher_alg(tfm);
	unsigned long alignmask = crypto_skcipher_alignmask(tfm);
	int err;
	if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
		crypto_skcipher_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
		return -EINVAL;
	}
	if ((unsigned long)key & alignmask)
		err = skcipher_setkey_unaligned(tfm, key, keylen);
	else
		err = cipher->setkey(tfm, key, keylen);
	if (unlikely(err)) {
		// A failed setkey may have left the old key half replaced, so the transform refuses
		// requests again until a later call succeeds.
		skcipher_set_needkey(tfm);
		return err;
	}
	crypto_skcipher_clear_flags(tfm, CRYPTO_TFM_NEED_KEY);
	return 0;
}

void crypto_skcipher_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);
	crypto_skcipher_alg(skcipher)->exit(skcipher);
}

// The legacy kinds' transform, held in the skcipher's context.
struct crypto_tfm **skcipher_legacy_ctx(struct crypto_skcipher *tfm)
{
	return (struct crypto_tfm **)crypto_skcipher_ctx(tfm);
}

void crypto_exit_skcipher_ops_legacy(struct crypto_tfm *tfm)
{
	crypto_free_tfm(*skcipher_legacy_ctx(__crypto_skcipher_cast(tfm)));
}

// The inner transform gets the outer one's request bits; its result bits come back.
int skcipher_setkey_legacy(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct crypto_tfm *inner = *skcipher_legacy_ctx(tfm);
	int err;
	// Result bits from an earlier setkey must go too, or they would be reported again as this
	// call's outcome.
	crypto_tfm_clear_flags(inner, ~0U);
	crypto_tfm_set_flags(inner, crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
	if (inner->__crt_alg->cra_type == &crypto_blkcipher_type)
		err = crypto_blkcipher_setkey(__crypto_blkcipher_cast(inner), key, keylen);
	else
		err = crypto_ablkcipher_setkey(__crypto_ablkcipher_cast(inner), key, keylen);
	crypto_skcipher_set_flags(tfm, crypto_tfm_get_flags(inner) & CRYPTO_TFM_RES_MASK);
	if (err) {
		skcipher_set_needkey(tfm);
		return err;
	}
	crypto_skcipher_clear_flags(tfm, CRYPTO_TFM_NEED_KEY);
	return 0;
}

// The descriptor lives on the stack, so the inner cipher has to finish before this returns. That
// is why these transforms set no request size of their own.
int skcipher_crypt_blkcipher(struct skcipher_request *req, bool encrypt)
{
	struct crypto_blkcipher *blkcipher =
		__crypto_blkcipher_cast(*skcipher_legacy_ctx(crypto_skcipher_reqtfm(req)));
	struct blkcipher_desc desc = {blkcipher, req->iv, req->base.flags};
	struct blkcipher_tfm *crt = crypto_blkcipher_crt(blkcipher);
	return (encrypt ? crt->encrypt : crt->decrypt)(&desc, req->dst, req->src, req->cryptlen);
}
int skcipher_encrypt_blkcipher(struct skcipher_request *req) { return skcipher_crypt_blkcipher(req, true); }
int skcipher_decrypt_blkcipher(struct skcipher_request *req) { return skcipher_crypt_blkcipher(req, false); }

// The inner request lives in the outer request's context, and the caller's callback and data go
// straight into it, so no completion handler is needed here.
int skcipher_crypt_ablkcipher(struct skcipher_request *req, bool encrypt)
{
	struct crypto_ablkcipher *ablkcipher =
		__crypto_ablkcipher_cast(*skcipher_legacy_ctx(crypto_skcipher_reqtfm(req)));
	struct ablkcipher_request *subreq = (struct ablkcipher_request *)skcipher_request_ctx(req);
	ablkcipher_request_set_tfm(subreq, ablkcipher);
	ablkcipher_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
	ablkcipher_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, req->iv);
	return encrypt ? crypto_ablkcipher_encrypt(subreq) : crypto_ablkcipher_decrypt(subreq);
}
int skcipher_encrypt_ablkcipher(struct skcipher_request *req) { return skcipher_crypt_ablkcipher(req, true); }
int skcipher_decrypt_ablkcipher(struct skcipher_request *req) { return skcipher_crypt_ablkcipher(req, false); }

// Wraps a legacy algorithm: takes a reference to it, allocates an inner transform and fills the
// skcipher's operations with adapters that forward to it.
int crypto_init_skcipher_ops_legacy(struct crypto_tfm *tfm)
{
	struct crypto_alg *calg = tfm->__crt_alg;
	struct crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);
	bool blk = calg->cra_type == &crypto_blkcipher_type;
	if (!crypto_mod_get(calg))
		return -EAGAIN;
	// A blkcipher serves as a synchronous one; an ablkcipher as itself.
	struct crypto_tfm *inner = blk ? __crypto_alloc_tfm(calg, CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_MASK)
				       : __crypto_alloc_tfm(calg, 0, 0);
	if (IS_ERR(inner)) {
		// Gives back the reference taken above. On success it is kept for as long as the inner
		// transform needs the algorithm.
		crypto_mod_put(calg);
		return (int)PTR_ERR(inner);
	}
	*skcipher_legacy_ctx(skcipher) = inner;
	tfm->exit = crypto_exit_skcipher_ops_legacy;
	skcipher->setkey = skcipher_setkey_legacy;
	if (blk) {
		skcipher->encrypt = skcipher_encrypt_blkcipher;
		skcipher->decrypt = skcipher_decrypt_blkcipher;
		skcipher->ivsize = crypto_blkcipher_ivsize(__crypto_blkcipher_cast(inner));
		skcipher->keysize = calg->cra_blkcipher.max_keysize;
	} else {
		skcipher->encrypt = skcipher_encrypt_ablkcipher;
		skcipher->decrypt = skcipher_decrypt_ablkcipher;
		skcipher->ivsize = inner->crt_ablkcipher.ivsize;
		// Room for the nested request header plus whatever the inner driver wants behind it;
		// skcipher_crypt_ablkcipher builds its request there.
		skcipher->reqsize = inner->crt_ablkcipher.reqsize + (unsigned int)sizeof(struct ablkcipher_request);
		skcipher->keysize = calg->cra_ablkcipher.max_keysize;
	}
	skcipher_set_needkey(skcipher);
	return 0;
}

// Fills the transform's operations from the algorithm. The operations, sizes and need-key flag are
// in place before the algorithm's own init runs, so init can rely on them or change them.
int crypto_skcipher_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);
	if (skcipher_is_legacy(tfm->__crt_alg))
		return crypto_init_skcipher_ops_legacy(tfm);
	struct skcipher_alg *alg = crypto_skcipher_alg(skcipher);
	skcipher->setkey = skcipher_setkey;
	skcipher->encrypt = alg->encrypt;
	skcipher->decrypt = alg->decrypt;
	skcipher->ivsize = alg->ivsize;
	skcipher->keysize = alg->max_keysize;
	skcipher_set_needkey(skcipher);
	if (alg->exit)
		skcipher->base.exit = crypto_skcipher_exit_tfm;
	if (alg->init)
		return alg->init(skcipher);
	return 0;
}

// Legacy algorithms need just one pointer of context, to the inner transform, which has its own
// context.
unsigned int crypto_skcipher_extsize(struct crypto_alg *alg)
{
	if (skcipher_is_legacy(alg))
		return sizeof(struct crypto_tfm *);
	return crypto_alg_extsize(alg);
}

void crypto_skcipher_free_instance(struct crypto_instance *inst)
{
	struct skcipher_instance *skcipher = container_of(inst, struct skcipher_instance, s.base);
	skcipher->free(skcipher);
}

void crypto_skcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct skcipher_alg *skcipher = container_of(alg, struct skcipher_alg, base);
	seq_printf(m, "type         : skcipher\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "min keysize  : %u\n", skcipher->min_keysize);
	seq_printf(m, "max keysize  : %u\n", skcipher->max_keysize);
	seq_printf(m, "ivsize       : %u\n", skcipher->ivsize);
	seq_printf(m, "chunksize    : %u\n", skcipher->chunksize);
	seq_printf(m, "walksize     : %u\n", skcipher->walksize);
}

int crypto_skcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	struct skcipher_alg *skcipher = container_of(alg, struct skcipher_alg, base);
	return crypto_report_blkcipher_put(skb, "skcipher", "<none>", alg->cra_blocksize, skcipher->min_keysize,
					   skcipher->max_keysize, skcipher->ivsize);
}

// Checks and completes an algorithm before registration, in place. Defaults cascade: with a block
// size of 16 and neither size given, chunksize becomes 16 and walksize follows it. An algorithm
// that gives only chunksize 64 gets walksize 64.
int skcipher_prepare_alg(struct skcipher_alg *alg)
{
	struct crypto_alg *base = &alg->base;
	if (alg->ivsize > skcipher_max_size || alg->chunksize > skcipher_max_size ||
	    alg->walksize > skcipher_max_size)
		return -EINVAL;
	if (!alg->chunksize)
		alg->chunksize = base->cra_blocksize;
	if (!alg->walksize)
		alg->walksize = alg->chunksize;
	base->cra_type = &crypto_skcipher_front;
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->cra_flags |= CRYPTO_ALG_TYPE_SKCIPHER;
	return 0;
}

} // namespace

// Ties skcipher transforms to the generic allocation code. tfmsize is the offset of base because
// the front end's own fields lie ahead of the generic transform.
const struct crypto_type crypto_skcipher_front = {
	.extsize = crypto_skcipher_extsize,
	.init_tfm = crypto_skcipher_init_tfm,
	.show = crypto_skcipher_show,
	.report = crypto_skcipher_report,
	.free = crypto_skcipher_free_instance,
	.type = CRYPTO_ALG_TYPE_SKCIPHER,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_BLKCIPHER_MASK,
	.tfmsize = offsetof(struct crypto_skcipher, base),
};
EXPORT_SYMBOL_GPL(crypto_skcipher_front);

int skcipher_walk_virt(struct skcipher_walk *walk, struct skcipher_request *req, bool atomic)
{
	walk->flags = 0;
	int err = skcipher_walk_skcipher(walk, req);
	// The flag is dropped only after the first step, so that step may still sleep if the request
	// allows it; the later ones may not.
	if (atomic)
		walk->flags &= ~SKCIPHER_STEP_MAY_SLEEP;
	return err;
}
EXPORT_SYMBOL_GPL(skcipher_walk_virt);

int skcipher_walk_async(struct skcipher_walk *walk, struct skcipher_request *req)
{
	walk->flags = SKCIPHER_STEP_PAGES;
	// The list must be ready before the walk starts, since the first step can already queue a
	// record.
	INIT_LIST_HEAD(&walk->buffers);
	return skcipher_walk_skcipher(walk, req);
}
EXPORT_SYMBOL_GPL(skcipher_walk_async);

// Ends an asynchronous walk once the hardware is done: writes the bounced data to the destination,
// unless err is set, and frees the records, pages and IV copy.
void skcipher_walk_complete(struct skcipher_walk *walk, int err)
{
	struct skcipher_walk_bounce *p, *tmp;
	list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
		u8 *data = p->data;
		if (!err) {
			if (!data)
				data = crypto_walk_spot(PTR_ALIGN((u8 *)p->buffer, walk->alignmask + 1), walk->stride);
			scatterwalk_copychunks(data, &p->dst, p->len, 1);
		}
		// A failed walk gives its bounce pages back as well.
		if (p->data && offset_in_page(p->data) + p->len + walk->stride > PAGE_SIZE)
			free_page((unsigned long)p->data);
		list_del(&p->entry);
		kfree(p);
	}
	if (!err && walk->iv != walk->oiv)
		memcpy(walk->oiv, walk->iv, walk->ivsize);
	// In an asynchronous walk buffer holds the IV copy or is null; slow steps keep their memory in
	// the records.
	if (walk->buffer != walk->page)
		kfree(walk->buffer);
	if (walk->page)
		free_page((unsigned long)walk->page);
}
EXPORT_SYMBOL_GPL(skcipher_walk_complete);

// Ends a step and starts the next. A non-negative err is the count of bytes the algorithm left
// unprocessed, offered again in the next step; a negative one stops the walk. Callers loop while
// walk->nbytes is non-zero and must not call again after that, since the buffers have been
// released by then.
int skcipher_walk_done(struct skcipher_walk *walk, int err)
{
	unsigned int n = walk->nbytes;
	unsigned int nbytes = 0;

	if (!n)
		goto finish;
	if (likely(err >= 0)) {
		// For a step of 40 bytes with 8 left over and 100 to go, n becomes 32 and nbytes 68.
		n -= (unsigned int)err;
		nbytes = walk->total - n;
	}

	// Both mapped kinds of step are undone here, the destination before the source when they were
	// mapped separately. An asynchronous fast step matches none of the branches, as there is no
	// mapping to undo.
	if (likely(!(walk->flags & (SKCIPHER_STEP_PAGES | SKCIPHER_STEP_BOUNCE | SKCIPHER_STEP_SEPARATE |
				    SKCIPHER_STEP_COPY)))) {
		skcipher_unmap_src(walk);
	} else if (walk->flags & SKCIPHER_STEP_SEPARATE) {
		skcipher_unmap_dst(walk);
		skcipher_unmap_src(walk);
	} else if (walk->flags & SKCIPHER_STEP_COPY) {
		// An asynchronous walk copies at completion, when the data is there.
		if (!skcipher_walk_pages(walk)) {
			skcipher_map_dst(walk);
			memcpy(walk->dst.virt.addr, walk->page, n);
			skcipher_unmap_dst(walk);
		}
	} else if (walk->flags & SKCIPHER_STEP_BOUNCE) {
		if (err > 0) {
			// A block of the slow buffer was left half done.
			err = -EINVAL;
			nbytes = 0;
		} else {
			n = skcipher_done_slow(walk, n);
		}
	}

	if (err > 0)
		err = 0;
	walk->total = nbytes;
	walk->nbytes = 0;

	// After a completed slow step n is 0 and the cursors stay put, having been moved by the copies
	// themselves.
	scatterwalk_advance(&walk->in, n);
	scatterwalk_advance(&walk->out, n);
	scatterwalk_done(&walk->in, 0, (int)nbytes);
	scatterwalk_done(&walk->out, 1, (int)nbytes);

	if (nbytes) {
		if (walk->flags & SKCIPHER_STEP_MAY_SLEEP)
			cond_resched();
		return skcipher_walk_next(walk);
	}

finish:
	// Neither pointer set means the IV was not copied and no memory was taken, so nothing needs
	// undoing.
	if (!((unsigned long)walk->buffer | (unsigned long)walk->page))
		goto out;
	// The hardware may still be using these buffers; skcipher_walk_complete frees them.
	if (walk->flags & SKCIPHER_STEP_PAGES)
		goto out;
	if (walk->iv != walk->oiv)
		memcpy(walk->oiv, walk->iv, walk->ivsize);
	// A slow step may have borrowed the bounce page as its buffer. The page is then freed once,
	// below.
	if (walk->buffer != walk->page)
		kfree(walk->buffer);
	if (walk->page)
		free_page((unsigned long)walk->page);
out:
	return err;
}
EXPORT_SYMBOL_GPL(skcipher_walk_done);

// A transform whose key is missing, or whose last key was rejected by the algorithm, gets -ENOKEY
// before the algorithm sees the request.
int crypto_skcipher_encrypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	if (crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	return tfm->encrypt(req);
}
EXPORT_SYMBOL_GPL(crypto_skcipher_encrypt);

int crypto_skcipher_decrypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	if (crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	return tfm->decrypt(req);
}
EXPORT_SYMBOL_GPL(crypto_skcipher_decrypt);

struct crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_skcipher *)crypto_alloc_tfm(alg_name, &crypto_skcipher_front, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alloc_skcipher);

struct crypto_sync_skcipher *crypto_alloc_sync_skcipher(const char *alg_name, u32 type, u32 mask)
{
	// Only synchronous algorithms: their requests can live on the stack.
	mask |= CRYPTO_ALG_ASYNC;
	struct crypto_skcipher *tfm =
		(struct crypto_skcipher *)crypto_alloc_tfm(alg_name, &crypto_skcipher_front, type, mask);
	// The fixed size of a stack request must hold the algorithm's context. An error pointer from
	// the allocation skips this check and is returned as it is.
	if (!IS_ERR(tfm) && WARN_ON(crypto_skcipher_reqsize(tfm) > MAX_SYNC_SKCIPHER_REQSIZE)) {
		crypto_free_skcipher(tfm);
		return (struct crypto_sync_skcipher *)ERR_PTR(-EINVAL);
	}
	return (struct crypto_sync_skcipher *)tfm;
}
EXPORT_SYMBOL_GPL(crypto_alloc_sync_skcipher);

int crypto_has_skcipher2(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_skcipher_front, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_has_skcipher2);

int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, const char *name, u32 type, u32 mask)
{
	// The spawn needs its front end before the lookup by name, so that the lookup goes through the
	// skcipher type.
	spawn->base.frontend = &crypto_skcipher_front;
	return crypto_grab_spawn(&spawn->base, name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_grab_skcipher);

int crypto_register_skcipher(struct skcipher_alg *alg)
{
	int err = skcipher_prepare_alg(alg);
	return err ? err : crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL_GPL(crypto_register_skcipher);

void crypto_unregister_skcipher(struct skcipher_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_skcipher);

int crypto_register_skciphers(struct skcipher_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_skcipher, crypto_unregister_skcipher);
}
EXPORT_SYMBOL_GPL(crypto_register_skciphers);

void crypto_unregister_skciphers(struct skcipher_alg *algs, int count)
{
	// Last registered, first removed.
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_skcipher(&algs[i]);
}
EXPORT_SYMBOL_GPL(crypto_unregister_skciphers);

int skcipher_register_instance(struct crypto_template *tmpl, struct skcipher_instance *inst)
{
	int err = skcipher_prepare_alg(&inst->alg);
	return err ? err : crypto_register_instance(tmpl, &inst->s.base);
}
EXPORT_SYMBOL_GPL(skcipher_register_instance);

namespace {

// Shared by the AEAD walks, which differ only in how they set walk->total beforehand. It is
// synchronous only: the page flag is cleared, so results go out step by step.
int skcipher_walk_aead_common(struct skcipher_walk *walk, struct aead_request *req, bool atomic)
{
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);
	walk->nbytes = 0;
	walk->iv = req->iv;
	walk->oiv = req->iv;
	if (unlikely(!walk->total))
		return 0;
	walk->flags &= ~SKCIPHER_STEP_PAGES;
	scatterwalk_start(&walk->in, req->src);
	scatterwalk_start(&walk->out, req->dst);
	// The associated data is not the cipher's: both cursors skip it.
	scatterwalk_copychunks(nullptr, &walk->in, req->assoclen, 2);
	scatterwalk_copychunks(nullptr, &walk->out, req->assoclen, 2);
	// After the skip a cursor may stand at the end of an entry; this lets it move on before the
	// first step measures what is contiguous.
	scatterwalk_done(&walk->in, 0, (int)walk->total);
	scatterwalk_done(&walk->out, 0, (int)walk->total);
	if (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP)
		walk->flags |= SKCIPHER_STEP_MAY_SLEEP;
	else
		walk->flags &= ~SKCIPHER_STEP_MAY_SLEEP;
	walk->blocksize = crypto_aead_blocksize(tfm);
	walk->stride = crypto_aead_chunksize(tfm);
	walk->ivsize = crypto_aead_ivsize(tfm);
	walk->alignmask = crypto_aead_alignmask(tfm);
	int err = skcipher_walk_first(walk);
	if (atomic)
		walk->flags &= ~SKCIPHER_STEP_MAY_SLEEP;
	return err;
}

void skcipher_free_instance_simple(struct skcipher_instance *inst)
{
	crypto_drop_spawn((struct crypto_spawn *)skcipher_instance_ctx(inst));
	kfree(inst);
}

// Passes the key to the underlying single-block cipher, lending it the request flags and taking
// back its result flags. The need-key flag is left to skcipher_setkey, which calls this through
// the algorithm.
int skcipher_setkey_simple(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct crypto_cipher *cipher = ((struct skcipher_ctx_simple *)crypto_skcipher_ctx(tfm))->cipher;
	crypto_cipher_clear_flags(cipher, CRYPTO_TFM_REQ_MASK);
	crypto_cipher_set_flags(cipher, crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
	int err = crypto_cipher_setkey(cipher, key, keylen);
	crypto_skcipher_set_flags(tfm, crypto_cipher_get_flags(cipher) & CRYPTO_TFM_RES_MASK);
	return err;
}

// Gives each transform its own block cipher, created from the spawn that the instance holds;
// skcipher_exit_tfm_simple frees it.
int skcipher_init_tfm_simple(struct crypto_skcipher *tfm)
{
	struct skcipher_instance *inst = skcipher_alg_instance(tfm);
	struct crypto_spawn *spawn = (struct crypto_spawn *)skcipher_instance_ctx(inst);
	struct crypto_tfm *cipher = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);
	((struct skcipher_ctx_simple *)crypto_skcipher_ctx(tfm))->cipher = __crypto_cipher_cast(cipher);
	return 0;
}

void skcipher_exit_tfm_simple(struct crypto_skcipher *tfm)
{
	crypto_free_cipher(((struct skcipher_ctx_simple *)crypto_skcipher_ctx(tfm))->cipher);
}

} // namespace

int skcipher_walk_aead_encrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic)
{
	walk->total = req->cryptlen;
	return skcipher_walk_aead_common(walk, req, atomic);
}
EXPORT_SYMBOL_GPL(skcipher_walk_aead_encrypt);

int skcipher_walk_aead_decrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic)
{
	// The tag at the end of the input is not ciphertext: 80 bytes with a 16-byte tag leave 64 to
	// walk. The subtraction is unsigned, so cryptlen must be at least the tag size.
	walk->total = req->cryptlen - crypto_aead_authsize(crypto_aead_reqtfm(req));
	return skcipher_walk_aead_common(walk, req, atomic);
}
EXPORT_SYMBOL_GPL(skcipher_walk_aead_decrypt);

int skcipher_walk_aead(struct skcipher_walk *walk, struct aead_request *req, bool atomic)
{
	walk->total = req->cryptlen;
	return skcipher_walk_aead_common(walk, req, atomic);
}
EXPORT_SYMBOL_GPL(skcipher_walk_aead);

void skcipher_walk_atomise(struct skcipher_walk *walk) { walk->flags &= ~SKCIPHER_STEP_MAY_SLEEP; }
EXPORT_SYMBOL_GPL(skcipher_walk_atomise);

// Builds an instance for a mode over a single-block cipher, with defaults the template may change.
// encrypt and decrypt are not set here, so the template must supply them before registering. On
// success the reference to the cipher algorithm passes to the caller through cipher_alg_ret; on
// failure it is dropped here.
struct skcipher_instance *skcipher_alloc_instance_simple(struct crypto_template *tmpl, struct rtattr **tb,
							 struct crypto_alg **cipher_alg_ret)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (struct skcipher_instance *)algt;
	// Only the bits named in the mask have to agree with the skcipher type.
	if ((algt->type ^ CRYPTO_ALG_TYPE_SKCIPHER) & algt->mask)
		return (struct skcipher_instance *)ERR_PTR(-EINVAL);
	u32 mask = CRYPTO_ALG_TYPE_MASK;
	// True when the caller's mask covers the fallback bit and its type leaves it clear. The cipher
	// lookup must then also reject algorithms that need a fallback.
	if ((algt->type ^ CRYPTO_ALG_NEED_FALLBACK) & algt->mask & CRYPTO_ALG_NEED_FALLBACK)
		mask |= CRYPTO_ALG_NEED_FALLBACK;

	struct crypto_alg *cipher_alg = crypto_get_attr_alg(tb, CRYPTO_ALG_TYPE_CIPHER, mask);
	if (IS_ERR(cipher_alg))
		return (struct skcipher_instance *)cipher_alg;

	// The spawn sits directly behind the instance in the same allocation, where
	// skcipher_instance_ctx finds it.
	struct skcipher_instance *inst =
		(struct skcipher_instance *)kzalloc(sizeof(*inst) + sizeof(struct crypto_spawn), GFP_KERNEL);
	int err = -ENOMEM;
	if (!inst)
		goto err_put_cipher_alg;
	{
		struct crypto_spawn *spawn = (struct crypto_spawn *)skcipher_instance_ctx(inst);
		err = crypto_inst_setname(&inst->s.base, tmpl->name, cipher_alg);
		if (err)
			goto err_free_inst;
		err = crypto_init_spawn(spawn, cipher_alg, &inst->s.base, CRYPTO_ALG_TYPE_MASK);
		if (err)
			goto err_free_inst;
	}
	inst->free = skcipher_free_instance_simple;
	inst->alg.base.cra_blocksize = cipher_alg->cra_blocksize;
	inst->alg.base.cra_alignmask = cipher_alg->cra_alignmask;
	inst->alg.base.cra_priority = cipher_alg->cra_priority;
	inst->alg.min_keysize = cipher_alg->cra_cipher.cia_min_keysize;
	inst->alg.max_keysize = cipher_alg->cra_cipher.cia_max_keysize;
	// The IV is one cipher block unless the template says otherwise.
	inst->alg.ivsize = cipher_alg->cra_blocksize;
	inst->alg.base.cra_ctxsize = sizeof(struct skcipher_ctx_simple);
	inst->alg.setkey = skcipher_setkey_simple;
	inst->alg.init = skcipher_init_tfm_simple;
	inst->alg.exit = skcipher_exit_tfm_simple;
	*cipher_alg_ret = cipher_alg;
	return inst;

// The labels undo in reverse order and fall through: first the instance, then the algorithm
// reference.
err_free_inst:
	kfree(inst);
err_put_cipher_alg:
	crypto_mod_put(cipher_alg);
	return (struct skcipher_instance *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(skcipher_alloc_instance_simple);
