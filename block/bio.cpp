// Bios: allocation from bio sets with their reserves and rescuer, the vector classes,
// references, completion with chaining, building, cloning, splitting, advancing, and the
// accounting of drivers that take bios without requests.
#include <ombri/bio.h>
#include <ombri/blk-crypto.h>
#include <ombri/blk-cgroup.h>
#include <ombri/blkdev.h>
#include <ombri/export.h>
#include <ombri/genhd.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/memcontrol.h>
#include <ombri/mm.h>
#include <ombri/mmzone.h>
#include <ombri/page_alloc.h>
#include <ombri/mutex.h>
#include <ombri/page-flags.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/uio.h>
#include <ombri/writeback.h>
#include <asm/cacheflush.h>
#include <asm/current.h>

#include <trace/events/block.h>

// Carries bios from allocation through filling, cloning and splitting to completion and release.
// bio_alloc_bioset takes the bio from a set's pool and its vectors from inline space, a size class
// or the reserved largest class, and stores that class in bi_flags so that bio_free can return
// them. Pages are added until a limit refuses one, and bio_endio climbs through chained parents as
// their counts run out. Two counters stay apart: __bi_remaining holds back completion, __bi_cnt
// holds back freeing. init_bio has to come before other sets are initialised, since it creates the
// slabs and the slab table they use.
#define UIO_MAXIOV 1024

struct biovec_slab {
	int nr_vecs;
	const char *name;
	struct kmem_cache *slab;
};

#define BV(x, n) {x, "biovec-" #n, nullptr}
// The order must match the indexes chosen in bvec_alloc. The entry at BVEC_POOL_MAX also backs the
// reserve pools of the sets.
static struct biovec_slab bvec_slabs[BVEC_POOL_NR] = {
	BV(1, 1), BV(4, 4), BV(16, 16), BV(64, 64), BV(128, 128), {BIO_MAX_PAGES, "biovec-max", nullptr},
};
#undef BV

struct bio_set fs_bio_set;
EXPORT_SYMBOL(fs_bio_set);

struct bio_slab_entry {
	struct kmem_cache *slab;
	// Number of bio sets using the slab; it is destroyed when the last one leaves.
	unsigned int slab_ref;
	unsigned int slab_size;
	char name[8];
};
// Guards the slab table, its used length and its capacity.
static DEFINE_MUTEX(bio_slab_lock);
static struct bio_slab_entry *bio_slabs;
static unsigned int bio_slab_nr, bio_slab_max;

// Sets with the same total object size share one slab. A slot emptied by bio_put_slab is preferred
// over a new one, and the table grows only when there is neither. Returns null on failure.
static struct kmem_cache *bio_find_or_create_slab(unsigned int extra_size)
{
	unsigned int sz = (unsigned int)sizeof(struct bio) + extra_size;
	struct kmem_cache *slab = nullptr;
	struct bio_slab_entry *bslab;
	unsigned int i, entry = ~0u;

	mutex_lock(&bio_slab_lock);
	for (i = 0; i < bio_slab_nr; i++) {
		bslab = &bio_slabs[i];
		if (!bslab->slab && entry == ~0u)
			entry = i;
		else if (bslab->slab_size == sz) {
			slab = bslab->slab;
			bslab->slab_ref++;
			break;
		}
	}
	if (slab)
		goto out;
	if (bio_slab_nr == bio_slab_max && entry == ~0u) {
		unsigned int new_max = bio_slab_max << 1;
		// Kept in a separate pointer, so that a failed krealloc leaves the old table in use.
		struct bio_slab_entry *grown =
			(struct bio_slab_entry *)krealloc(bio_slabs, new_max * sizeof(*bio_slabs), GFP_KERNEL);
		if (!grown)
			goto out;
		// A null slab marks a free slot, and krealloc does not clear what it adds: growing from 2
		// to 4 entries zeroes the last two.
		memset(grown + bio_slab_max, 0, (new_max - bio_slab_max) * sizeof(*grown));
		bio_slab_max = new_max;
		bio_slabs = grown;
	}
	if (entry == ~0u)
		entry = bio_slab_nr++;
	bslab = &bio_slabs[entry];
	snprintf(bslab->name, sizeof(bslab->name), "bio-%d", entry);
	slab = kmem_cache_create(bslab->name, sz, 128, SLAB_HWCACHE_ALIGN, nullptr);
	if (!slab)
		goto out;
	bslab->slab = slab;
	bslab->slab_ref = 1;
	bslab->slab_size = sz;
out:
	mutex_unlock(&bio_slab_lock);
	return slab;
}

static void bio_put_slab(struct bio_set *bs)
{
	mutex_lock(&bio_slab_lock);
	struct bio_slab_entry *bslab = nullptr;
	for (unsigned int i = 0; i < bio_slab_nr; i++)
		if (bs->bio_slab == bio_slabs[i].slab) {
			bslab = &bio_slabs[i];
			break;
		}
	if (WARN(!bslab, KERN_ERR "bio: unable to find slab!\n"))
		goto out;
	WARN_ON(!bslab->slab_ref);
	// Other sets still use the slab.
	if (bslab->slab_ref && --bslab->slab_ref)
		goto out;
	kmem_cache_destroy(bslab->slab);
	// Frees the slot for bio_find_or_create_slab; bio_slab_nr does not shrink.
	bslab->slab = nullptr;
out:
	mutex_unlock(&bio_slab_lock);
}

// Takes the stored index, which is one above the table index, so idx must not be 0.
unsigned int bvec_nr_vecs(unsigned short idx) { return (unsigned int)bvec_slabs[--idx].nr_vecs; }

// Takes the index as stored in bi_flags. 0 means the vectors are inline, absent or, in a clone,
// those of the source bio, and nothing is freed.
void bvec_free(mempool_t *pool, struct bio_vec *bv, unsigned int idx)
{
	if (!idx)
		return;
	idx--;
	BUG_ON(idx >= BVEC_POOL_NR);
	if (idx == BVEC_POOL_MAX)
		mempool_free(bv, pool);
	else
		kmem_cache_free(bvec_slabs[idx].slab, bv);
}

// Picks the smallest class that holds nr vectors and returns its index plus one in *idx, so that 0
// can mean no separate vectors. For nr 20 the class is 3, with 64 vectors, and *idx ends as 4. A
// count outside 1 to BIO_MAX_PAGES gives null.
struct bio_vec *bvec_alloc(gfp_t gfp_mask, int nr, unsigned long *idx, mempool_t *pool)
{
	struct bio_vec *bvl;

	switch (nr) {
	case 1: *idx = 0; break;
	case 2 ... 4: *idx = 1; break;
	case 5 ... 16: *idx = 2; break;
	case 17 ... 64: *idx = 3; break;
	case 65 ... 128: *idx = 4; break;
	case 129 ... BIO_MAX_PAGES: *idx = 5; break;
	default: return nullptr;
	}

	if (*idx == BVEC_POOL_MAX) {
fallback:
		bvl = (struct bio_vec *)mempool_alloc(pool, gfp_mask);
	} else {
		struct biovec_slab *bvs = bvec_slabs + *idx;
		// Small classes never sleep or dip into the emergency reserves: they fall back to
		// the set's reserved largest class instead.
		gfp_t flags = gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);
		bvl = bvs->slab ? (struct bio_vec *)kmem_cache_alloc(bvs->slab, flags | __GFP_NOMEMALLOC | __GFP_NORETRY |
									      __GFP_NOWARN)
				: nullptr;
		// Only a caller that may reclaim gets the fallback; for others a failed small class is a
		// null result.
		if (unlikely(!bvl && (gfp_mask & __GFP_DIRECT_RECLAIM))) {
			*idx = BVEC_POOL_MAX;
			goto fallback;
		}
	}
	(*idx)++;
	return bvl;
}

void bio_uninit(struct bio *bio)
{
	bio_disassociate_blkg(bio);
	bio_crypt_free_ctx(bio);
}
EXPORT_SYMBOL(bio_uninit);

// bi_pool tells where the memory came from. Vectors go back first, while the bio that records them
// still exists.
static void bio_free(struct bio *bio)
{
	struct bio_set *bs = bio->bi_pool;
	bio_uninit(bio);
	if (bs) {
		bvec_free(&bs->bvec_pool, bio->bi_io_vec, BVEC_POOL_IDX(bio));
		// The pool element starts front_pad bytes before the bio, at the owner's private area.
		mempool_free((char *)bio - bs->front_pad, &bs->bio_pool);
	} else {
		kfree(bio);
	}
}

// Prepares storage the caller provides. bi_pool ends up null, so a last bio_put would kfree the
// bio: one on a stack or inside another object must be finished with bio_uninit instead.
void bio_init(struct bio *bio, struct bio_vec *table, unsigned short max_vecs)
{
	memset(bio, 0, sizeof(*bio));
	atomic_set(&bio->__bi_remaining, 1);
	atomic_set(&bio->__bi_cnt, 1);
	bio->bi_io_vec = table;
	bio->bi_max_vecs = max_vecs;
}
EXPORT_SYMBOL(bio_init);

// Makes a bio ready for reuse without giving up its vectors or references. Fields past
// BIO_RESET_BYTES and flag bits from BIO_RESET_BITS up survive.
void bio_reset(struct bio *bio)
{
	unsigned short flags = bio->bi_flags & (unsigned short)(~0u << BIO_RESET_BITS);
	bio_uninit(bio);
	memset(bio, 0, BIO_RESET_BYTES);
	bio->bi_flags = flags;
	atomic_set(&bio->__bi_remaining, 1);
}
EXPORT_SYMBOL(bio_reset);

// Hands a finished child's status to the parent, where the first error recorded stays, then drops
// the child. The caller has to end the returned parent.
static struct bio *__bio_chain_endio(struct bio *bio)
{
	struct bio *parent = (struct bio *)bio->bi_private;
	if (bio->bi_status && !parent->bi_status)
		parent->bi_status = bio->bi_status;
	bio_put(bio);
	return parent;
}

static void bio_chain_endio(struct bio *bio) { bio_endio(__bio_chain_endio(bio)); }

// Keeps parent from completing until bio has. Uses bi_private and bi_end_io of the child, which
// must both be unset, and has to be called before the parent can complete.
void bio_chain(struct bio *bio, struct bio *parent)
{
	BUG_ON(bio->bi_private || bio->bi_end_io);
	bio->bi_private = parent;
	bio->bi_end_io = bio_chain_endio;
	bio_set_flag(parent, BIO_CHAIN);
	// BIO_CHAIN must be visible before the count rises, as bio_remaining_done ignores the count
	// without the flag.
	smp_mb();
	atomic_inc(&parent->__bi_remaining);
}
EXPORT_SYMBOL(bio_chain);

static void bio_alloc_rescue(struct work_struct *work)
{
	struct bio_set *bs = container_of(work, struct bio_set, rescue_work);
	for (;;) {
		// Held only for the pop, because generic_make_request may sleep and may queue more bios.
		spin_lock(&bs->rescue_lock);
		struct bio *bio = bio_list_pop(&bs->rescue_list);
		spin_unlock(&bs->rescue_lock);
		if (!bio)
			break;
		generic_make_request(bio);
	}
}

// Hands this set's bios from both of the task's lists to the rescuer. Once they are submitted and
// complete, they refill the pool the caller is about to wait on. The task must have a bio_list.
static void punt_bios_to_rescuer(struct bio_set *bs)
{
	struct bio_list punt, nopunt;
	struct bio *bio;

	if (WARN_ON_ONCE(!bs->rescue_workqueue))
		return;
	struct bio_list *lists = (struct bio_list *)current->bio_list;
	bio_list_init(&punt);
	for (int i = 0; i < 2; i++) {
		bio_list_init(&nopunt);
		while ((bio = bio_list_pop(&lists[i])))
			bio_list_add(bio->bi_pool == bs ? &punt : &nopunt, bio);
		// Bios of other sets stay on the list they came from, in their old order.
		lists[i] = nopunt;
	}
	spin_lock(&bs->rescue_lock);
	bio_list_merge(&bs->rescue_list, &punt);
	spin_unlock(&bs->rescue_lock);
	queue_work(bs->rescue_workqueue, &bs->rescue_work);
}

// Without a set, bio and vectors are one kmalloc of up to UIO_MAXIOV vectors. With a set, counts
// above BIO_INLINE_VECS get a separate array. The bio starts with one reference, and null means
// failure.
struct bio *bio_alloc_bioset(gfp_t gfp_mask, unsigned int nr_iovecs, struct bio_set *bs)
{
	gfp_t saved_gfp = gfp_mask;
	unsigned front_pad;
	unsigned inline_vecs;
	struct bio_vec *bvl = nullptr;
	struct bio *bio;
	void *p;

	if (!bs) {
		if (nr_iovecs > UIO_MAXIOV)
			return nullptr;
		p = kmalloc(sizeof(struct bio) + nr_iovecs * sizeof(struct bio_vec), gfp_mask);
		front_pad = 0;
		inline_vecs = nr_iovecs;
	} else {
		if (WARN_ON_ONCE(!mempool_initialized(&bs->bvec_pool) && nr_iovecs > 0))
			return nullptr;
		// Inside a make-request function with bios held back on this task's lists, a
		// sleeping allocation could wait for those very bios: try without reclaim first.
		struct bio_list *lists = (struct bio_list *)current->bio_list;
		if (lists && (!bio_list_empty(&lists[0]) || !bio_list_empty(&lists[1])) && bs->rescue_workqueue)
			gfp_mask &= ~__GFP_DIRECT_RECLAIM;
		p = mempool_alloc(&bs->bio_pool, gfp_mask);
		// The masks differ only if reclaim was held back above. The waiting bios go to the rescuer
		// first, and only then may the allocation sleep.
		if (!p && gfp_mask != saved_gfp) {
			punt_bios_to_rescuer(bs);
			gfp_mask = saved_gfp;
			p = mempool_alloc(&bs->bio_pool, gfp_mask);
		}
		front_pad = bs->front_pad;
		inline_vecs = BIO_INLINE_VECS;
	}
	if (unlikely(!p))
		return nullptr;

	bio = (struct bio *)((char *)p + front_pad);
	bio_init(bio, nullptr, 0);

	// Not reached without a set, where inline_vecs equals nr_iovecs, so bs is valid in here.
	if (nr_iovecs > inline_vecs) {
		unsigned long idx = 0;
		bvl = bvec_alloc(gfp_mask, (int)nr_iovecs, &idx, &bs->bvec_pool);
		if (!bvl && gfp_mask != saved_gfp) {
			punt_bios_to_rescuer(bs);
			gfp_mask = saved_gfp;
			bvl = bvec_alloc(gfp_mask, (int)nr_iovecs, &idx, &bs->bvec_pool);
		}
		if (unlikely(!bvl)) {
			mempool_free(p, &bs->bio_pool);
			return nullptr;
		}
		// The stored index is at least 1 here; bio_free reads it back through BVEC_POOL_IDX.
		bio->bi_flags |= (unsigned short)(idx << BVEC_POOL_OFFSET);
	} else if (nr_iovecs) {
		bvl = bio->bi_inline_vecs;
	}

	bio->bi_pool = bs;
	bio->bi_max_vecs = (unsigned short)nr_iovecs;
	bio->bi_io_vec = bvl;
	return bio;
}
EXPORT_SYMBOL(bio_alloc_bioset);

// Takes another reference, which the caller must pair with bio_put. Call it while the bio is
// certain to be alive, thus before submission.
void bio_get(struct bio *bio)
{
	bio_set_flag(bio, BIO_REFFED);
	// bio_put reads the count only if it sees BIO_REFFED, so the flag has to be visible first.
	smp_mb();
	atomic_inc(&bio->__bi_cnt);
}
EXPORT_SYMBOL(bio_get);

void bio_put(struct bio *bio)
{
	// Without bio_get there is a single owner, and the atomic decrement is skipped.
	if (!bio_flagged(bio, BIO_REFFED)) {
		bio_free(bio);
		return;
	}
	BUG_ON(!atomic_read(&bio->__bi_cnt));
	if (atomic_dec_and_test(&bio->__bi_cnt))
		bio_free(bio);
}
EXPORT_SYMBOL(bio_put);

// True when no child or own completion is outstanding. A bio that was not chained answers at once
// without touching the counter.
static bool bio_remaining_done(struct bio *bio)
{
	if (!bio_flagged(bio, BIO_CHAIN))
		return true;
	BUG_ON(atomic_read(&bio->__bi_remaining) <= 0);
	if (atomic_dec_and_test(&bio->__bi_remaining)) {
		// The counter is now 0. Without the flag a second bio_endio, as after decryption, passes
		// straight through instead of hitting the BUG_ON.
		bio_clear_flag(bio, BIO_CHAIN);
		return true;
	}
	return false;
}

// Completes the bio or, for a chained one, drops one part and returns until the last part is done.
// The bio may be gone afterwards, since bi_end_io can free it.
void bio_endio(struct bio *bio)
{
again:
	if (!bio_remaining_done(bio))
		return;
	// The fallback may take a read over to decrypt it first; it ends the bio again after.
	// The quality-of-service chain of every queue is empty.
	if (!blk_crypto_endio(bio))
		return;
	if (bio->bi_end_io == bio_chain_endio) {
		// Iteratively, so that long chains do not grow the stack.
		bio = __bio_chain_endio(bio);
		goto again;
	}
	if (bio->bi_disk && bio_flagged(bio, BIO_TRACE_COMPLETION)) {
		trace_block_bio_complete(bio->bi_disk->queue, bio, blk_status_to_errno(bio->bi_status));
		// Cleared so that a bio ended again does not report a second completion.
		bio_clear_flag(bio, BIO_TRACE_COMPLETION);
	}
	// Before bi_end_io, because that call may free the bio.
	bio_uninit(bio);
	if (bio->bi_end_io)
		bio->bi_end_io(bio);
}
EXPORT_SYMBOL(bio_endio);

static void submit_bio_wait_endio(struct bio *bio) { complete((struct completion *)bio->bi_private); }

// Submits and sleeps until completion, so it needs a context that may block. It overwrites
// bi_private and bi_end_io, and the caller keeps its reference to the bio.
int submit_bio_wait(struct bio *bio)
{
	DECLARE_COMPLETION_ONSTACK(done);
	bio->bi_private = &done;
	bio->bi_end_io = submit_bio_wait_endio;
	bio->bi_opf |= REQ_SYNC;
	submit_bio(bio);
	wait_for_completion_io(&done);
	return blk_status_to_errno(bio->bi_status);
}
EXPORT_SYMBOL(submit_bio_wait);

// Extends the last vector if the data follows it directly within the same page: a vector at offset
// 0 with length 512 takes new data at offset 512. The page then needs no further reference, which
// same_page tells the caller. Clones are refused because they share the source's vectors.
bool __bio_try_merge_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off, bool *same_page)
{
	if (WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED)))
		return false;
	if (bio->bi_vcnt > 0) {
		struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt - 1];
		if (bv->bv_page == page && bv->bv_offset + bv->bv_len == off) {
			*same_page = true;
			bv->bv_len += len;
			bio->bi_iter.bi_size += len;
			return true;
		}
	}
	return false;
}
EXPORT_SYMBOL(__bio_try_merge_page);

// Full means no free vector, or a size that would exceed what bi_size can hold.
static bool bio_full(const struct bio *bio, unsigned len)
{
	if (bio->bi_vcnt >= bio->bi_max_vecs)
		return true;
	// Written as a subtraction so that the test itself cannot overflow.
	if (bio->bi_iter.bi_size > UINT_MAX - len)
		return true;
	return false;
}

// Appends without checking limits: the caller must have made sure of a free vector, since the
// warning does not stop the write.
void __bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off)
{
	struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt];
	WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED));
	WARN_ON_ONCE(bio_full(bio, len));
	bv->bv_page = page;
	bv->bv_offset = off;
	bv->bv_len = len;
	bio->bi_iter.bi_size += len;
	bio->bi_vcnt++;
	if (!bio_flagged(bio, BIO_WORKINGSET) && unlikely(PageWorkingset(compound_head(page))))
		bio_set_flag(bio, BIO_WORKINGSET);
}
EXPORT_SYMBOL(__bio_add_page);

// Returns len, or 0 when nothing was added; a page is never taken in part.
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	bool same_page = false;
	if (!__bio_try_merge_page(bio, page, len, offset, &same_page)) {
		if (bio_full(bio, len))
			return 0;
		__bio_add_page(bio, page, len, offset);
	}
	return (int)len;
}
EXPORT_SYMBOL(bio_add_page);

static phys_addr_t page_phys(struct page *page) { return PFN_PHYS(page_to_pfn(page)); }

// Like bio_add_page, but also keeps the queue's hardware limits, so the bio need not be split
// later. Returns len or 0.
int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
		    unsigned int offset)
{
	if (unlikely(bio_flagged(bio, BIO_CLONED)))
		return 0;
	// Compared in 512-byte sectors: with a limit of 256, a bio of 130560 bytes refuses 1024 more,
	// as that makes 257.
	if (((bio->bi_iter.bi_size + len) >> 9) > queue_max_hw_sectors(q))
		return 0;
	if (bio->bi_vcnt > 0) {
		struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt - 1];
		phys_addr_t a1 = page_phys(bv->bv_page) + bv->bv_offset;
		phys_addr_t a2 = page_phys(page) + offset + len - 1;
		unsigned long mask = q->limits.seg_boundary_mask;
		bool same_page = false;
		// First and last byte of the grown vector must lie in one boundary window. With mask
		// 0xffff, 0x1f800 and 0x1ffff both give 0x1ffff, while 0x20000 gives 0x2ffff and is not
		// merged.
		if ((a1 | mask) == (a2 | mask) && bv->bv_len + len <= queue_max_segment_size(q) &&
		    __bio_try_merge_page(bio, page, len, offset, &same_page))
			return (int)len;
		unsigned long vmask = q->limits.virt_boundary_mask;
		// The device tolerates no gap between vectors: with vmask 0xfff, the previous vector must
		// end on a 4 KiB boundary and the new one start on one.
		if (vmask && ((offset & vmask) || ((bv->bv_offset + bv->bv_len) & vmask)))
			return 0;
	}
	if (bio_full(bio, len))
		return 0;
	if (bio->bi_vcnt >= queue_max_segments(q))
		return 0;
	__bio_add_page(bio, page, len, offset);
	return (int)len;
}
EXPORT_SYMBOL(bio_add_pc_page);

// Adds the rest of the current vector, cut to what the iterator has left. A vector of 4096 bytes
// at iov_offset 1024 with count 2000 adds 2000 bytes.
static int __bio_iov_bvec_add_pages(struct bio *bio, struct iov_iter *iter)
{
	const struct bio_vec *bv = iter->bvec;
	if (WARN_ON_ONCE(iter->iov_offset > bv->bv_len))
		return -EINVAL;
	unsigned int len = (unsigned int)min_t(size_t, bv->bv_len - iter->iov_offset, iter->count);
	int size = bio_add_page(bio, bv->bv_page, len, bv->bv_offset + (unsigned int)iter->iov_offset);
	if (unlikely(size != (int)len))
		return -EINVAL;
	iov_iter_advance(iter, (size_t)size);
	return 0;
}

#define PAGE_PTRS_PER_BVEC (sizeof(struct bio_vec) / sizeof(struct page *))

// Pins as many user pages as there are free vectors and adds them. Each new vector keeps the
// reference of its page.
static int __bio_iov_iter_get_pages(struct bio *bio, struct iov_iter *iter)
{
	unsigned short nr_pages = bio->bi_max_vecs - bio->bi_vcnt;
	unsigned short entries_left = bio->bi_max_vecs - bio->bi_vcnt;
	struct bio_vec *bv = bio->bi_io_vec + bio->bi_vcnt;
	// The page pointers go into the upper part of the bio's own free vector space, so that
	// vectors written from the bottom never overwrite a pointer not yet consumed.
	struct page **pages = (struct page **)bv;
	// With 16-byte vectors, 8-byte pointers and 4 free entries, the pointers start at byte 32.
	// Vector 2 overwrites pointers 0 and 1, and vector 3 overwrites 2 and 3, each already read by
	// then.
	pages += entries_left * (PAGE_PTRS_PER_BVEC - 1);
	size_t offset;
	ssize_t size = iov_iter_get_pages(iter, pages, LONG_MAX, nr_pages, &offset);
	if (unlikely(size <= 0))
		return size ? (int)size : -EFAULT;

	ssize_t left = size;
	for (unsigned i = 0; left > 0; i++) {
		struct page *page = pages[i];
		unsigned int len = (unsigned int)min_t(size_t, PAGE_SIZE - offset, (size_t)left);
		bool same_page = false;
		if (__bio_try_merge_page(bio, page, len, (unsigned)offset, &same_page)) {
			if (same_page)
				put_page(page);
		} else {
			if (WARN_ON_ONCE(bio_full(bio, len)))
				return -EINVAL;
			__bio_add_page(bio, page, len, (unsigned)offset);
		}
		// Only the first page can start in the middle.
		offset = 0;
		left -= len;
	}
	iov_iter_advance(iter, (size_t)size);
	return 0;
}

// Fills an empty bio until the iterator or the room runs out. Success may be partial, so the
// caller has to check what the iterator has left.
int bio_iov_iter_get_pages(struct bio *bio, struct iov_iter *iter)
{
	const bool is_bvec = iov_iter_is_bvec(iter);
	int ret;

	if (WARN_ON_ONCE(bio->bi_vcnt))
		return -EINVAL;
	do {
		if (is_bvec)
			ret = __bio_iov_bvec_add_pages(bio, iter);
		else
			ret = __bio_iov_iter_get_pages(bio, iter);
	} while (!ret && iov_iter_count(iter) && !bio_full(bio, 0));
	// These pages belong to whoever built the iterator and no reference was taken, so
	// bio_release_pages must leave them alone.
	if (is_bvec)
		bio_set_flag(bio, BIO_NO_PAGE_REF);
	// An error after some pages were added is not reported; what was added can still be submitted.
	return bio->bi_vcnt ? 0 : ret;
}
EXPORT_SYMBOL(bio_iov_iter_get_pages);

// Drops the reference each vector holds. With mark_dirty it takes page locks and may sleep, so it
// then needs process context.
void bio_release_pages(struct bio *bio, bool mark_dirty)
{
	struct bio_vec *bvec;
	int i;
	if (bio_flagged(bio, BIO_NO_PAGE_REF))
		return;
	bio_for_each_segment_all(bvec, bio, i) {
		// Dirtied while the reference still keeps the page from being freed.
		if (mark_dirty && !PageCompound(bvec->bv_page))
			set_page_dirty_lock(bvec->bv_page);
		put_page(bvec->bv_page);
	}
}
EXPORT_SYMBOL(bio_release_pages);

// Shares the source's vector table and copies only its iterator, so the source's vectors must stay
// in place until the clone is finished.
void __bio_clone_fast(struct bio *bio, struct bio *bio_src)
{
	// A clone with vectors of its own would lose them when bi_io_vec is replaced.
	BUG_ON(bio->bi_pool && BVEC_POOL_IDX(bio));
	bio->bi_disk = bio_src->bi_disk;
	bio->bi_partno = bio_src->bi_partno;
	bio_set_flag(bio, BIO_CLONED);
	if (bio_flagged(bio_src, BIO_THROTTLED))
		bio_set_flag(bio, BIO_THROTTLED);
	bio->bi_opf = bio_src->bi_opf;
	bio->bi_ioprio = bio_src->bi_ioprio;
	bio->bi_write_hint = bio_src->bi_write_hint;
	bio->bi_iter = bio_src->bi_iter;
	bio->bi_io_vec = bio_src->bi_io_vec;
	// After bi_disk is set, since the association looks up the group through the disk's queue.
	bio_clone_blkg_association(bio, bio_src);
	// The low 51 bits take the time in nanoseconds, the next 12 the size in sectors modulo 4096.
	bio->bi_issue = (ktime_get_ns() & ((1ULL << 51) - 1)) | ((u64)(bio_sectors(bio) & 4095) << 51);
}
EXPORT_SYMBOL(__bio_clone_fast);

struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp_mask, struct bio_set *bs)
{
	// No vectors are asked for, so the stored index stays 0 and bio_free leaves the shared table
	// alone.
	struct bio *b = bio_alloc_bioset(gfp_mask, 0, bs);
	if (!b)
		return nullptr;
	__bio_clone_fast(b, bio);
	if (bio_crypt_clone(b, bio, gfp_mask) < 0) {
		bio_put(b);
		return nullptr;
	}
	return b;
}
EXPORT_SYMBOL(bio_clone_fast);

// The returned bio covers the first sectors and the original keeps the rest: 256 sectors split at
// 64 leave 192. sectors must be above 0 and below the bio's size. Both share one table, so the
// original has to outlive the returned part.
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs)
{
	BUG_ON(sectors <= 0);
	BUG_ON((unsigned)sectors >= bio_sectors(bio));
	struct bio *split = bio_clone_fast(bio, gfp, bs);
	if (!split)
		return nullptr;
	split->bi_iter.bi_size = (unsigned)sectors << 9;
	// Only after cloning, as the clone must start at the old position.
	bio_advance(bio, split->bi_iter.bi_size);
	if (bio_flagged(bio, BIO_TRACE_COMPLETION))
		bio_set_flag(split, BIO_TRACE_COMPLETION);
	return split;
}
EXPORT_SYMBOL(bio_split);

void bio_advance(struct bio *bio, unsigned bytes)
{
	// The encryption state moves by the same bytes, so it keeps matching the data position.
	bio_crypt_advance(bio, bytes);
	bio_advance_iter(bio, &bio->bi_iter, bytes);
}
EXPORT_SYMBOL(bio_advance);

// offset and size are in sectors. Trimming to 8 sectors from offset 2 skips 1024 bytes and leaves
// 4096.
void bio_trim(struct bio *bio, int offset, int size)
{
	size <<= 9;
	if (offset == 0 && (unsigned)size == bio->bi_iter.bi_size)
		return;
	// Advancing lowers bi_size by itself, so the final size is set afterwards.
	bio_advance(bio, (unsigned)offset << 9);
	bio->bi_iter.bi_size = (unsigned)size;
}
EXPORT_SYMBOL(bio_trim);

static void zero_seg(struct bio_vec bv, unsigned from)
{
	memset((char *)page_address(bv.bv_page) + bv.bv_offset + from, 0, bv.bv_len - from);
	flush_dcache_page(bv.bv_page);
}

void zero_fill_bio_iter(struct bio *bio, struct bvec_iter start)
{
	struct bio_vec bv;
	struct bvec_iter iter;
	__bio_for_each_segment(bv, bio, iter, start)
		zero_seg(bv, 0);
}
EXPORT_SYMBOL(zero_fill_bio_iter);

// Shortens the bio. For a read, the cut-off part of the buffer is zeroed, since the device will
// not fill it.
void bio_truncate(struct bio *bio, unsigned new_size)
{
	if (new_size >= bio->bi_iter.bi_size)
		return;
	if (bio_op(bio) == REQ_OP_READ) {
		struct bio_vec bv;
		struct bvec_iter iter;
		unsigned done = 0;
		bool truncated = false;
		bio_for_each_segment(bv, bio, iter) {
			if (done + bv.bv_len > new_size) {
				// With 4096-byte segments and new_size 5000, the second is zeroed from byte 904
				// and later ones from 0.
				unsigned offset = truncated ? 0 : new_size - done;
				zero_seg(bv, offset);
				truncated = true;
			}
			done += bv.bv_len;
		}
	}
	bio->bi_iter.bi_size = new_size;
}

// Copies until either side is used up, in steps that stay within one segment of both. The caller's
// iterators are left where the copy stopped, which lets bio_list_copy_data go on from there.
void bio_copy_data_iter(struct bio *dst, struct bvec_iter *dst_iter, struct bio *src, struct bvec_iter *src_iter)
{
	while (src_iter->bi_size && dst_iter->bi_size) {
		struct bio_vec s = bio_iter_iovec(src, *src_iter);
		struct bio_vec d = bio_iter_iovec(dst, *dst_iter);
		unsigned bytes = min(s.bv_len, d.bv_len);
		memcpy((char *)page_address(d.bv_page) + d.bv_offset, (char *)page_address(s.bv_page) + s.bv_offset,
		       bytes);
		flush_dcache_page(d.bv_page);
		bio_advance_iter(src, src_iter, bytes);
		bio_advance_iter(dst, dst_iter, bytes);
	}
}
EXPORT_SYMBOL(bio_copy_data_iter);

void bio_copy_data(struct bio *dst, struct bio *src)
{
	// Works on iterator copies, so neither bio is advanced.
	struct bvec_iter src_iter = src->bi_iter, dst_iter = dst->bi_iter;
	bio_copy_data_iter(dst, &dst_iter, src, &src_iter);
}
EXPORT_SYMBOL(bio_copy_data);

// Copies between two chains linked by bi_next, whose bios need not match in size: whichever side
// runs out moves to its next bio.
void bio_list_copy_data(struct bio *dst, struct bio *src)
{
	struct bvec_iter src_iter = src->bi_iter, dst_iter = dst->bi_iter;
	for (;;) {
		if (!src_iter.bi_size) {
			src = src->bi_next;
			if (!src)
				break;
			src_iter = src->bi_iter;
		}
		if (!dst_iter.bi_size) {
			dst = dst->bi_next;
			if (!dst)
				break;
			dst_iter = dst->bi_iter;
		}
		bio_copy_data_iter(dst, &dst_iter, src, &src_iter);
	}
}
EXPORT_SYMBOL(bio_list_copy_data);

// For bios whose pages were allocated for them, one for each vector. Pinned pages go through
// bio_release_pages instead.
void bio_free_pages(struct bio *bio)
{
	struct bio_vec *bvec;
	int i;
	bio_for_each_segment_all(bvec, bio, i)
		__free_page(bvec->bv_page);
}
EXPORT_SYMBOL(bio_free_pages);

// Charges busy time to the partition and then to the whole disk. With stamp 100 and now 103, an
// end adds 3 ticks, while a start adds 1.
void update_io_ticks(struct hd_struct *part, unsigned long now, bool end)
{
	for (;;) {
		unsigned long stamp = READ_ONCE(part->stamp);
		if (unlikely(stamp != now)) {
			// Of several CPUs that see the same old stamp, one wins the exchange and charges the
			// interval.
			if (likely(cmpxchg(&part->stamp, stamp, now) == stamp))
				__part_stat_add(part, io_ticks, end ? now - stamp : 1);
		}
		if (!part->partno)
			break;
		part = &part_to_disk(part)->part0;
	}
}

// Must be paired with generic_end_io_acct for the same partition and direction, or the in-flight
// count stays raised. The caller keeps the jiffies value of the start.
void generic_start_io_acct(struct request_queue *q, int op, unsigned long sectors, struct hd_struct *part)
{
	const int sgrp = op_stat_group((unsigned)op);
	part_stat_lock();
	update_io_ticks(part, jiffies, false);
	part_stat_inc(part, ios[sgrp]);
	part_stat_add(part, sectors[sgrp], sectors);
	part_inc_in_flight(q, part, op_is_write((unsigned)op));
	part_stat_unlock();
}
EXPORT_SYMBOL(generic_start_io_acct);

void generic_end_io_acct(struct request_queue *q, int req_op, struct hd_struct *part, unsigned long start_time)
{
	unsigned long now = jiffies;
	unsigned long duration = now - start_time;
	const int sgrp = op_stat_group((unsigned)req_op);
	part_stat_lock();
	update_io_ticks(part, now, true);
	// Measured in jiffies and only then converted, so the value moves in steps of one tick.
	part_stat_add(part, nsecs[sgrp], (u64)jiffies_to_usecs(duration) * 1000);
	part_stat_add(part, time_in_queue, duration);
	part_dec_in_flight(q, part, op_is_write((unsigned)req_op));
	part_stat_unlock();
}
EXPORT_SYMBOL(generic_end_io_acct);

// Reserves hold the largest class, so one element serves any request bvec_alloc accepts.
// biovec_init_slabs must have run.
int biovec_init_pool(mempool_t *pool, int pool_entries)
{
	struct biovec_slab *bp = bvec_slabs + BVEC_POOL_MAX;
	return mempool_init_slab_pool(pool, pool_entries, bp->slab);
}

// Also cleans up a set that bioset_init built only in part. All bios must have been returned
// before the pools go.
void bioset_exit(struct bio_set *bs)
{
	// The rescuer goes first, as its work uses the set.
	if (bs->rescue_workqueue)
		destroy_workqueue(bs->rescue_workqueue);
	bs->rescue_workqueue = nullptr;
	mempool_exit(&bs->bio_pool);
	mempool_exit(&bs->bvec_pool);
	if (bs->bio_slab)
		bio_put_slab(bs);
	bs->bio_slab = nullptr;
}
EXPORT_SYMBOL(bioset_exit);

// bs has to come in zeroed: the error path reads rescue_workqueue before it is written, and
// bio_alloc_bioset tests whether bvec_pool was set up. pool_size is the number of bios held in
// reserve.
int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags)
{
	// Room behind each bio for its inline vectors; front_pad lies before it for the owner.
	unsigned int back_pad = BIO_INLINE_VECS * sizeof(struct bio_vec);
	bs->front_pad = front_pad;
	spin_lock_init(&bs->rescue_lock);
	bio_list_init(&bs->rescue_list);
	INIT_WORK(&bs->rescue_work, bio_alloc_rescue);
	bs->bio_slab = bio_find_or_create_slab(front_pad + back_pad);
	if (!bs->bio_slab)
		return -ENOMEM;
	if (mempool_init_slab_pool(&bs->bio_pool, (int)pool_size, bs->bio_slab))
		goto bad;
	if ((flags & BIOSET_NEED_BVECS) && biovec_init_pool(&bs->bvec_pool, (int)pool_size))
		goto bad;
	if (!(flags & BIOSET_NEED_RESCUER))
		return 0;
	// WQ_MEM_RECLAIM guarantees a worker even when memory is short, which is when the rescuer is
	// needed.
	bs->rescue_workqueue = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
	if (!bs->rescue_workqueue)
		goto bad;
	return 0;
bad:
	bioset_exit(bs);
	return -ENOMEM;
}
EXPORT_SYMBOL(bioset_init);

int bioset_init_from_src(struct bio_set *bs, struct bio_set *src)
{
	int flags = 0;
	// A pool that was not set up has a min_nr of 0.
	if (src->bvec_pool.min_nr)
		flags |= BIOSET_NEED_BVECS;
	if (src->rescue_workqueue)
		flags |= BIOSET_NEED_RESCUER;
	return bioset_init(bs, (unsigned)src->bio_pool.min_nr, src->front_pad, flags);
}
EXPORT_SYMBOL(bioset_init_from_src);

void bio_disassociate_blkg(struct bio *bio)
{
	if (bio->bi_blkg) {
		blkg_put(bio->bi_blkg);
		bio->bi_blkg = nullptr;
	}
}
EXPORT_SYMBOL(bio_disassociate_blkg);

// The group of css on the bio's queue (the root's for the root cgroup or none), or the
// closest ancestor whose reference can still be taken when it is dying.
void bio_associate_blkg_from_css(struct bio *bio, struct cgroup_subsys_state *css)
{
	struct request_queue *q = bio->bi_disk ? bio->bi_disk->queue : nullptr;
	rcu_read_lock();
	struct blkcg_gq *blkg = nullptr;
	if (q && q->root_blkg) {
		if (!css || !css->parent || css->ss != &io_cgrp_subsys)
			blkg = q->root_blkg;
		else
			blkg = blkg_lookup_create(css_to_blkcg(css), q);
	}
	// The lookup comes before this put, as css may have been reached through the old group.
	if (bio->bi_blkg)
		blkg_put(bio->bi_blkg);
	bio->bi_blkg = blkg_tryget_closest(blkg);
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(bio_associate_blkg_from_css);

void bio_associate_blkg(struct bio *bio)
{
	rcu_read_lock();
	// A bio that already has a group keeps its cgroup and only moves to the group on its present
	// queue; otherwise blkcg_css supplies one.
	struct cgroup_subsys_state *css = bio->bi_blkg ? &bio->bi_blkg->blkcg->css : blkcg_css();
	bio_associate_blkg_from_css(bio, css);
	rcu_read_unlock();
}
EXPORT_SYMBOL(bio_associate_blkg);

// A page charged to a memory cgroup binds the bio to that cgroup's I/O state.
void bio_associate_blkg_from_page(struct bio *bio, struct page *page)
{
	if (!page->mem_cgroup)
		return;
	rcu_read_lock();
	bio_associate_blkg_from_css(bio, cgroup_e_css(page->mem_cgroup->css.cgroup, &io_cgrp_subsys));
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(bio_associate_blkg_from_page);

// Looks the group up again from the source's cgroup, because dst may sit on another queue. Without
// a group in src, dst is left unchanged.
void bio_clone_blkg_association(struct bio *dst, struct bio *src)
{
	rcu_read_lock();
	if (src->bi_blkg)
		bio_associate_blkg_from_css(dst, &src->bi_blkg->blkcg->css);
	rcu_read_unlock();
}
EXPORT_SYMBOL(bio_clone_blkg_association);

void bio_set_dev(struct bio *bio, struct block_device *bdev)
{
	// The mark belongs to the old disk; on a new one the bio has to be throttled afresh.
	if (bio->bi_disk != bdev->bd_disk)
		bio_clear_flag(bio, BIO_THROTTLED);
	bio->bi_disk = bdev->bd_disk;
	bio->bi_partno = bdev->bd_partno;
	// Last, since it finds the queue through the bi_disk just set.
	bio_associate_blkg(bio);
}
EXPORT_SYMBOL(bio_set_dev);

const char *bio_devname(struct bio *bio, char *buf) { return disk_name(bio->bi_disk, bio->bi_partno, buf); }
EXPORT_SYMBOL(bio_devname);

static void biovec_init_slabs(void)
{
	for (int i = 0; i < BVEC_POOL_NR; i++) {
		struct biovec_slab *bvs = bvec_slabs + i;
		// Such small counts fit into the bio's inline vectors, so no slab is needed and bvec_alloc
		// copes with a null one.
		if (bvs->nr_vecs <= BIO_INLINE_VECS) {
			bvs->slab = nullptr;
			continue;
		}
		unsigned size = (unsigned)bvs->nr_vecs * sizeof(struct bio_vec);
		bvs->slab = kmem_cache_create(bvs->name, size, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	}
}

int init_bio(void)
{
	// The table doubles as the sign that initialisation was done, so a repeated call changes
	// nothing.
	if (bio_slabs)
		return 0;
	bio_slab_max = 2;
	bio_slab_nr = 0;
	bio_slabs = (struct bio_slab_entry *)kcalloc(bio_slab_max, sizeof(struct bio_slab_entry), GFP_KERNEL);
	if (!bio_slabs)
		panic("bio: can't allocate bios\n");
	// Before bioset_init, whose vector pool draws on the largest of these slabs.
	biovec_init_slabs();
	if (bioset_init(&fs_bio_set, BIO_POOL_SIZE, 0, BIOSET_NEED_BVECS))
		panic("bio: can't allocate bios\n");
	return 0;
}
subsys_initcall(init_bio);
