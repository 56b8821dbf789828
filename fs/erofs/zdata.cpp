// Reading compressed files: each physical block in flight has one cluster record in the
// volume's tree, which gathers every page-cache page its extent fills, so a read-ahead
// reads each block once and decodes each extent once. Blocks are read into a cache of
// their own (kept for the next read), into the very page they decode to, or into a
// scratch page; small read-aheads decode in the reader's context, longer ones on
// "erofs_unzipd". Idle records go to the shrinker.
#include "erofs_trace.h"
#include "zdata.h"

#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/shrinker.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>

#define erofs_err(sb, fmt, ...) erofs_report_error(sb, __func__, fmt "\n", ##__VA_ARGS__)

namespace {

struct kmem_cache *pcluster_cachep;

// Output page arrays of up to this many entries live on the decoder's stack.
constexpr unsigned int kOnstackPages = 96;
// One shared array serves bigger ones while its mutex is free.
constexpr unsigned int kGlobalPages = 2048;
struct page *z_pagemap_global[kGlobalPages];
DEFINE_MUTEX(z_pagemap_global_lock);

// Entries a page of the vector's extension holds; its last slot links the next one.
constexpr unsigned int kPagevecSlots = PAGE_SIZE / sizeof(uintptr_t);

// A page from the pool (a tag in the pointer: found in the managed cache by the preload)
// or a block waiting for its managed page at submission.
#define Z_EROFS_PAGE_JUSTFOUND 1ul
#define Z_EROFS_PAGE_UNALLOCATED ((struct page *)0x5F0EF00Dul)

struct z_erofs_cluster_record *record_of(struct erofs_workgroup *grp)
{
	return container_of(grp, struct z_erofs_cluster_record, obj);
}

void pcluster_init_once(void *ptr)
{
	struct z_erofs_cluster_record *pcl = (struct z_erofs_cluster_record *)ptr;
	memset(pcl, 0, sizeof(*pcl));
	mutex_init(&pcl->primary_collection.lock);
	pcl->compressed_pages[0] = nullptr;
}

bool page_is_managed(const struct erofs_mount_info *mi, const struct page *page)
{
	return page->mapping == mi->managed_cache->i_mapping;
}

bool page_is_staging(const struct page *page) { return page->mapping == Z_EROFS_MAPPING_STAGING; }

// Staging pages go back to the pool; whether the page was one.
bool put_stagingpage(struct list_head *pool, struct page *page)
{
	if (!page_is_staging(page))
		return false;
	list_add(&page->lru, pool);
	return true;
}

// ---- the reference counts of records in the tree ----

int workgroup_get(struct erofs_workgroup *grp)
{
	for (;;) {
		int o = atomic_read(&grp->refcount);
		if (o == EROFS_LOCKED_MAGIC) {
			cpu_relax();
			continue;
		}
		if (o <= 0)
			return -1;
		if (atomic_cmpxchg(&grp->refcount, o, o + 1) != o)
			continue;
		if (o == 1)
			atomic_long_dec(&erofs_global_shrink_cnt);
		return 0;
	}
}

int workgroup_put(struct erofs_workgroup *grp)
{
	int count = atomic_dec_return(&grp->refcount);
	if (count == 1)
		atomic_long_inc(&erofs_global_shrink_cnt);
	return count;
}

bool workgroup_try_to_freeze(struct erofs_workgroup *grp, int val)
{
	preempt_disable();
	if (atomic_cmpxchg(&grp->refcount, val, EROFS_LOCKED_MAGIC) != val) {
		preempt_enable();
		return false;
	}
	return true;
}

void workgroup_unfreeze(struct erofs_workgroup *grp, int orig)
{
	smp_mb();
	atomic_set(&grp->refcount, orig);
	preempt_enable();
}

struct erofs_workgroup *find_workgroup(struct erofs_mount_info *mi, pgoff_t index)
{
	for (;;) {
		rcu_read_lock();
		struct erofs_workgroup *grp = (struct erofs_workgroup *)radix_tree_lookup(&mi->workstn_tree, index);
		if (grp && workgroup_get(grp)) {
			// Freed under us: its successor, if any, is in the tree already.
			rcu_read_unlock();
			continue;
		}
		rcu_read_unlock();
		return grp;
	}
}

// Inserts a new record with a reference for the tree; -EEXIST when the block has one.
int register_workgroup(struct erofs_mount_info *mi, struct erofs_workgroup *grp)
{
	int err = radix_tree_preload(GFP_NOFS);
	if (err)
		return err;
	// Visible to others from the insertion on: the tree's reference comes first.
	atomic_inc(&grp->refcount);
	spin_lock(&mi->workstn_lock);
	err = radix_tree_insert(&mi->workstn_tree, grp->index, grp);
	if (err)
		atomic_dec(&grp->refcount);
	spin_unlock(&mi->workstn_lock);
	radix_tree_preload_end();
	return err;
}

void free_pcluster_rcu(struct rcu_head *head)
{
	struct z_erofs_collection *cl = container_of(head, struct z_erofs_collection, rcu);
	kmem_cache_free(pcluster_cachep, container_of(cl, struct z_erofs_cluster_record, primary_collection));
}

// Detaches the record's managed pages; -EBUSY when one of them is still being read.
int try_to_free_all_cached_pages(struct erofs_mount_info *mi, struct z_erofs_cluster_record *pcl)
{
	struct address_space *mapping = mi->managed_cache->i_mapping;
	struct page *page = READ_ONCE(pcl->compressed_pages[0]);
	if (!page)
		return 0;
	if (!trylock_page(page))
		return -EBUSY;
	if (page->mapping == mapping) {
		set_page_private(page, 0);
		ClearPagePrivate(page);
	}
	WRITE_ONCE(pcl->compressed_pages[0], nullptr);
	unlock_page(page);
	put_page(page);
	return 0;
}

bool try_to_release_workgroup(struct erofs_mount_info *mi, struct erofs_workgroup *grp)
{
	// Only a record that nothing but the tree holds.
	if (!workgroup_try_to_freeze(grp, 1))
		return false;
	if (try_to_free_all_cached_pages(mi, record_of(grp))) {
		workgroup_unfreeze(grp, 1);
		return false;
	}
	void *gone = radix_tree_delete_item(&mi->workstn_tree, grp->index, grp);
	WARN_ON(gone != grp);
	atomic_set(&grp->refcount, 0);
	preempt_enable();
	atomic_long_dec(&erofs_global_shrink_cnt);
	call_rcu(&record_of(grp)->primary_collection.rcu, free_pcluster_rcu);
	return true;
}

// ---- the page vector of a collection ----

// Where the next entry goes; null when the vector is full and needs an extension page.
uintptr_t *pagevec_slot(struct z_erofs_collection *cl)
{
	uintptr_t *arr = cl->pagevec;
	unsigned int cap = Z_EROFS_NR_INLINE_PAGEVECS, n = cl->vcnt;
	for (;;) {
		if (n >= cap - 1 && (arr[cap - 1] & 3) == Z_EROFS_PAGEVEC_LINK && arr[cap - 1] != 0) {
			n -= cap - 1;
			arr = (uintptr_t *)page_address((struct page *)(arr[cap - 1] & ~(uintptr_t)3));
			cap = kPagevecSlots;
			continue;
		}
		return n < cap ? &arr[n] : nullptr;
	}
}

// Extends a full vector with a staging page: the last entry moves to its first slot and
// the freed slot links it.
void pagevec_extend(struct z_erofs_collection *cl, struct page *page)
{
	uintptr_t *arr = cl->pagevec;
	unsigned int cap = Z_EROFS_NR_INLINE_PAGEVECS, n = cl->vcnt;
	while ((arr[cap - 1] & 3) == Z_EROFS_PAGEVEC_LINK && n >= cap - 1) {
		n -= cap - 1;
		arr = (uintptr_t *)page_address((struct page *)(arr[cap - 1] & ~(uintptr_t)3));
		cap = kPagevecSlots;
	}
	uintptr_t *ext = (uintptr_t *)page_address(page);
	ext[0] = arr[cap - 1];
	ext[kPagevecSlots - 1] = 0;
	arr[cap - 1] = (uintptr_t)page | Z_EROFS_PAGEVEC_LINK;
}

// ---- one request: the pages of one readpage or read-ahead ----

enum collectmode {
	COLLECT_PRIMARY,                    // another request decodes it: pages are only attached
	COLLECT_PRIMARY_HOOKED,             // our chain hangs behind another request's
	COLLECT_PRIMARY_FOLLOWED_NOINPLACE, // ours, its compressed page already chosen
	COLLECT_PRIMARY_FOLLOWED,           // ours, free for in-place I/O
};

struct decompress_frontend {
	struct inode *inode;
	struct erofs_map_blocks map;
	z_erofs_next_t owned_head;
	struct z_erofs_cluster_record *pcl, *tailpcl;
	struct z_erofs_collection *cl;
	enum collectmode mode;
	bool backmost;
	erofs_off_t headoffset;
};

z_erofs_next_t next_of(struct z_erofs_cluster_record *pcl) { return (z_erofs_next_t)pcl; }
struct z_erofs_cluster_record *pcl_of(z_erofs_next_t n) { return (struct z_erofs_cluster_record *)n; }

enum collectmode try_to_claim_pcluster(struct z_erofs_cluster_record *pcl, z_erofs_next_t *owned_head)
{
	for (;;) {
		z_erofs_next_t next = READ_ONCE(pcl->next);
		if (next == Z_EROFS_PCLUSTER_NIL) {
			// Nobody's: it joins our chain and we decode it.
			if (cmpxchg(&pcl->next, Z_EROFS_PCLUSTER_NIL, *owned_head) != Z_EROFS_PCLUSTER_NIL)
				continue;
			*owned_head = next_of(pcl);
			return COLLECT_PRIMARY_FOLLOWED;
		}
		if (next == Z_EROFS_PCLUSTER_TAIL) {
			// The open end of another request's chain: ours goes behind it, and that
			// request's submission takes it along.
			if (cmpxchg(&pcl->next, Z_EROFS_PCLUSTER_TAIL, *owned_head) != Z_EROFS_PCLUSTER_TAIL)
				continue;
			*owned_head = Z_EROFS_PCLUSTER_TAIL;
			return COLLECT_PRIMARY_HOOKED;
		}
		return COLLECT_PRIMARY;
	}
}

int collection_lookup(struct decompress_frontend *fe)
{
	struct erofs_map_blocks *map = &fe->map;
	struct erofs_mount_info *mi = EROFS_SB(fe->inode->i_sb);
	struct erofs_workgroup *grp = find_workgroup(mi, (pgoff_t)(map->m_pa >> PAGE_SHIFT));
	if (!grp)
		return -ENOENT;
	struct z_erofs_cluster_record *pcl = record_of(grp);
	// The same block again right after itself, or our chain's tail: the chain would loop.
	if (fe->owned_head == next_of(pcl) || pcl == fe->tailpcl) {
		workgroup_put(grp);
		return -EFSCORRUPTED;
	}
	struct z_erofs_collection *cl = &pcl->primary_collection;
	if (cl->pageofs != (map->m_la & (PAGE_SIZE - 1))) {
		workgroup_put(grp);
		return -EFSCORRUPTED;
	}
	unsigned int length = READ_ONCE(pcl->length);
	const unsigned int llen =
		(unsigned int)(min_t(u64, map->m_llen, Z_EROFS_MAX_EXTENT_OUTPUT) << Z_EROFS_PCLUSTER_LENGTH_BIT);
	if (length & Z_EROFS_PCLUSTER_FULL_LENGTH) {
		if (llen > length) {
			workgroup_put(grp);
			return -EFSCORRUPTED;
		}
	} else {
		unsigned int want = llen | ((map->m_flags & EROFS_MAP_FULL_MAPPED) ? Z_EROFS_PCLUSTER_FULL_LENGTH : 0);
		while (want > length) {
			unsigned int seen = cmpxchg(&pcl->length, length, want);
			if (seen == length)
				break;
			length = seen;
		}
	}
	mutex_lock(&cl->lock);
	if (fe->owned_head == Z_EROFS_PCLUSTER_TAIL)
		fe->tailpcl = pcl;
	fe->mode = try_to_claim_pcluster(pcl, &fe->owned_head);
	if (fe->owned_head == Z_EROFS_PCLUSTER_TAIL)
		fe->tailpcl = nullptr;
	fe->pcl = pcl;
	fe->cl = cl;
	return 0;
}

int collection_register(struct decompress_frontend *fe)
{
	struct erofs_map_blocks *map = &fe->map;
	struct erofs_mount_info *mi = EROFS_SB(fe->inode->i_sb);
	struct z_erofs_cluster_record *pcl =
		(struct z_erofs_cluster_record *)kmem_cache_alloc(pcluster_cachep, GFP_NOFS);
	if (!pcl)
		return -ENOMEM;
	struct z_erofs_collection *cl = &pcl->primary_collection;
	atomic_set(&pcl->obj.refcount, 1);
	cl->nr_pages = 0;
	cl->vcnt = 0;
	memset(cl->pagevec, 0, sizeof(cl->pagevec));
	pcl->obj.index = (pgoff_t)(map->m_pa >> PAGE_SHIFT);
	pcl->length = (unsigned int)(min_t(u64, map->m_llen, Z_EROFS_MAX_EXTENT_OUTPUT) << Z_EROFS_PCLUSTER_LENGTH_BIT) |
		      ((map->m_flags & EROFS_MAP_FULL_MAPPED) ? Z_EROFS_PCLUSTER_FULL_LENGTH : 0);
	pcl->algorithmformat =
		(map->m_flags & EROFS_MAP_ZIPPED) ? Z_EROFS_COMPRESSION_LZ4 : Z_EROFS_COMPRESSION_SHIFTED;
	pcl->clusterbits = 0;
	pcl->next = fe->owned_head;
	pcl->compressed_pages[0] = nullptr;
	cl->pageofs = (unsigned short)(map->m_la & (PAGE_SIZE - 1));
	// Ours before anyone can see it: the lock of a new record is never taken.
	mutex_lock(&cl->lock);
	int err = register_workgroup(mi, &pcl->obj);
	if (err) {
		mutex_unlock(&cl->lock);
		kmem_cache_free(pcluster_cachep, pcl);
		return err == -EEXIST ? -EAGAIN : err;
	}
	fe->mode = COLLECT_PRIMARY_FOLLOWED;
	if (fe->owned_head == Z_EROFS_PCLUSTER_TAIL)
		fe->tailpcl = pcl;
	fe->owned_head = next_of(pcl);
	fe->pcl = pcl;
	fe->cl = cl;
	return 0;
}

int collector_begin(struct decompress_frontend *fe)
{
	if (erofs_blkoff(fe->map.m_pa))
		return -EINVAL;
	for (;;) {
		int ret = collection_lookup(fe);
		if (ret == -ENOENT) {
			ret = collection_register(fe);
			if (ret == -EAGAIN)
				continue;
		}
		return ret;
	}
}

void collection_put(struct z_erofs_collection *cl)
{
	workgroup_put(&container_of(cl, struct z_erofs_cluster_record, primary_collection)->obj);
}

// Whether a collection was open.
bool collector_end(struct decompress_frontend *fe)
{
	struct z_erofs_collection *cl = fe->cl;
	if (!cl)
		return false;
	mutex_unlock(&cl->lock);
	// A record another request decodes needs no reference of ours once our pages are in.
	if (fe->mode < COLLECT_PRIMARY_FOLLOWED_NOINPLACE)
		collection_put(cl);
	fe->cl = nullptr;
	fe->pcl = nullptr;
	return true;
}

bool should_alloc_managed_pages(struct decompress_frontend *fe, int cachestrategy, erofs_off_t la)
{
	if (cachestrategy <= EROFS_ZIP_CACHE_DISABLED)
		return false;
	if (fe->backmost)
		return true;
	return cachestrategy >= EROFS_ZIP_CACHE_READAROUND && la < fe->headoffset;
}

void preload_compressed_pages(struct decompress_frontend *fe, struct address_space *mc, bool delayedalloc)
{
	struct z_erofs_cluster_record *pcl = fe->pcl;
	if (READ_ONCE(pcl->compressed_pages[0])) {
		if (fe->mode == COLLECT_PRIMARY_FOLLOWED)
			fe->mode = COLLECT_PRIMARY_FOLLOWED_NOINPLACE;
		return;
	}
	struct page *page = find_get_page(mc, pcl->obj.index);
	struct page *t;
	if (page && PageUptodate(page)) {
		t = (struct page *)((uintptr_t)page | Z_EROFS_PAGE_JUSTFOUND);
	} else {
		if (page)
			put_page(page);
		page = nullptr;
		if (!delayedalloc)
			return;
		t = Z_EROFS_PAGE_UNALLOCATED;
	}
	if (!cmpxchg(&pcl->compressed_pages[0], (struct page *)nullptr, t)) {
		if (fe->mode == COLLECT_PRIMARY_FOLLOWED)
			fe->mode = COLLECT_PRIMARY_FOLLOWED_NOINPLACE;
		return;
	}
	if (page)
		put_page(page);
}

// The compressed block read straight into an output page that the extent fills alone.
bool try_inplace_io(struct decompress_frontend *fe, struct page *page)
{
	return !cmpxchg(&fe->pcl->compressed_pages[0], (struct page *)nullptr, page);
}

// 0, or -EAGAIN when the vector needs an extension page first.
int attach_page(struct decompress_frontend *fe, struct page *page, unsigned int type)
{
	if (fe->mode >= COLLECT_PRIMARY_HOOKED && fe->mode != COLLECT_PRIMARY_FOLLOWED_NOINPLACE &&
	    type == Z_EROFS_PAGE_TYPE_EXCLUSIVE && try_inplace_io(fe, page))
		return 0;
	uintptr_t *slot = pagevec_slot(fe->cl);
	if (!slot)
		return -EAGAIN;
	*slot = (uintptr_t)page | type;
	fe->cl->vcnt++;
	return 0;
}

// ---- the parts pending on one output page ----

// While a page is being filled its private word holds (index in the extent << 2) | the
// parts still pending; the reader holds one part until it has attached all of them.
constexpr unsigned long kOnlineCountMask = 3;
constexpr unsigned int kOnlineIndexShift = 2;

void onlinepage_init(struct page *page)
{
	set_page_private(page, 1);
	smp_wmb();
	SetPagePrivate(page);
}

unsigned int onlinepage_index(struct page *page)
{
	return (unsigned int)(READ_ONCE(page->private_) >> kOnlineIndexShift);
}

void onlinepage_fixup(struct page *page, unsigned long index)
{
	unsigned long o = READ_ONCE(page->private_);
	for (;;) {
		unsigned long id = o >> kOnlineIndexShift;
		unsigned long v = ((id && !index) ? id : index) << kOnlineIndexShift | ((o & kOnlineCountMask) + 1);
		unsigned long seen = cmpxchg(&page->private_, o, v);
		if (seen == o)
			return;
		o = seen;
	}
}

void onlinepage_endio(struct page *page)
{
	unsigned long o = READ_ONCE(page->private_), seen;
	while ((seen = cmpxchg(&page->private_, o, o - 1)) != o)
		o = seen;
	const unsigned long v = o - 1;
	if (!(v & kOnlineCountMask)) {
		ClearPagePrivate(page);
		set_page_private(page, 0);
		if (!PageError(page))
			SetPageUptodate(page);
		unlock_page(page);
	}
}

int do_read_page(struct decompress_frontend *fe, struct page *page, struct list_head *pagepool)
{
	struct inode *const inode = fe->inode;
	struct erofs_mount_info *const mi = EROFS_SB(inode->i_sb);
	struct erofs_map_blocks *const map = &fe->map;
	const erofs_off_t offset = (erofs_off_t)page->index << PAGE_SHIFT;
	unsigned int cur, end = PAGE_SIZE, spiltted = 0;
	int err = 0;

	onlinepage_init(page);
	while (end > 0) {
		cur = end - 1;
		const bool inrange = offset + cur >= map->m_la && offset + cur < map->m_la + map->m_llen;
		if (!inrange) {
			if (collector_end(fe))
				fe->backmost = false;
			map->m_la = offset + cur;
			map->m_llen = 0;
			err = z_erofs_map_blocks_iter(inode, map, 0);
			if (err)
				goto err_out;
			// An index whose extent does not hold the byte asked for is damaged.
			if (map->m_la > offset + cur || map->m_la + map->m_llen <= offset + cur) {
				err = -EFSCORRUPTED;
				goto err_out;
			}
		}
		if ((map->m_flags & EROFS_MAP_MAPPED) && !fe->cl) {
			// No single block decodes to more: a longer extent would attach pages past
			// anything its block can fill.
			if (offset + end - map->m_la > Z_EROFS_MAX_EXTENT_OUTPUT) {
				err = -EFSCORRUPTED;
				goto err_out;
			}
			err = collector_begin(fe);
			if (err)
				goto err_out;
			preload_compressed_pages(fe, mi->managed_cache->i_mapping,
						 should_alloc_managed_pages(fe, mi->cache_strategy, map->m_la));
		}
		cur = end - (unsigned int)min_t(erofs_off_t, offset + end - map->m_la, end);
		if (!(map->m_flags & EROFS_MAP_MAPPED)) {
			memset((u8 *)page_address(page) + cur, 0, end - cur);
		} else {
			// A page part shared with the extent after it is never the target of in-place
			// I/O: that extent may already have decoded into the page.
			unsigned int page_type = cur ? Z_EROFS_PAGE_TYPE_HEAD
					       : (!spiltted ? Z_EROFS_PAGE_TYPE_EXCLUSIVE : Z_EROFS_PAGE_TYPE_TAIL_SHARED);
			for (;;) {
				err = attach_page(fe, page, page_type);
				if (err != -EAGAIN)
					break;
				struct page *newpage = erofs_allocpage(pagepool, GFP_NOFS | __GFP_NOFAIL);
				newpage->mapping = Z_EROFS_MAPPING_STAGING;
				pagevec_extend(fe->cl, newpage);
			}
			if (err)
				goto err_out;
			const unsigned long index = page->index - (unsigned long)(map->m_la >> PAGE_SHIFT);
			onlinepage_fixup(page, index);
			++spiltted;
			fe->cl->nr_pages = (unsigned short)max_t(unsigned long, fe->cl->nr_pages, index + 1);
		}
		end = cur;
	}
	onlinepage_endio(page);
	return 0;

err_out:
	SetPageError(page);
	onlinepage_endio(page);
	return err;
}

// ---- submission ----

// A queue of records to decode: those whose blocks need reading (their bios count down
// `pending_bios`) or those that need none.
struct decompressqueue {
	struct super_block *sb;
	atomic_t pending_bios;
	z_erofs_next_t head;
	bool background;
	union {
		struct wait_queue_head wait;
		struct work_struct work;
	} u;
};

void decompress_pcluster(struct super_block *sb, struct z_erofs_cluster_record *pcl, struct list_head *pagepool)
{
	struct erofs_mount_info *mi = EROFS_SB(sb);
	struct z_erofs_collection *cl = &pcl->primary_collection;
	struct page *pages_onstack[kOnstackPages];
	struct page **pages;
	int err = 0;

	mutex_lock(&cl->lock);
	const unsigned int nr_pages = cl->nr_pages;
	if (nr_pages <= kOnstackPages) {
		pages = pages_onstack;
	} else if (nr_pages <= kGlobalPages && mutex_trylock(&z_pagemap_global_lock)) {
		pages = z_pagemap_global;
	} else {
		gfp_t gfp = GFP_KERNEL | (nr_pages > kGlobalPages ? __GFP_NOFAIL : 0);
		pages = (struct page **)kvmalloc(nr_pages * sizeof(struct page *), gfp);
		if (!pages) {
			mutex_lock(&z_pagemap_global_lock);
			pages = z_pagemap_global;
		}
	}
	for (unsigned int i = 0; i < nr_pages; ++i)
		pages[i] = nullptr;

	// Every attached page at its place in the extent; extension pages go back to the pool.
	{
		uintptr_t *arr = cl->pagevec;
		unsigned int cap = Z_EROFS_NR_INLINE_PAGEVECS, pos = 0;
		struct page *ext = nullptr;
		for (unsigned int i = 0; i < cl->vcnt; ++i, ++pos) {
			if (pos == cap - 1 && (arr[pos] & 3) == Z_EROFS_PAGEVEC_LINK) {
				struct page *next = (struct page *)(arr[pos] & ~(uintptr_t)3);
				if (ext)
					put_stagingpage(pagepool, ext);
				ext = next;
				arr = (uintptr_t *)page_address(next);
				cap = kPagevecSlots;
				pos = 0;
			}
			struct page *page = (struct page *)(arr[pos] & ~(uintptr_t)3);
			unsigned int type = arr[pos] & 3;
			unsigned int pagenr = type == Z_EROFS_PAGE_TYPE_HEAD ? 0 : onlinepage_index(page);
			if (pagenr >= nr_pages) {
				err = -EFSCORRUPTED;
				SetPageError(page);
				onlinepage_endio(page);
				continue;
			}
			// One page twice in an extent: the image is damaged.
			if (pages[pagenr]) {
				SetPageError(pages[pagenr]);
				onlinepage_endio(pages[pagenr]);
				err = -EFSCORRUPTED;
			}
			pages[pagenr] = page;
		}
		if (ext)
			put_stagingpage(pagepool, ext);
		cl->pagevec[Z_EROFS_NR_INLINE_PAGEVECS - 1] = 0;
	}

	bool overlapped = false;
	struct page *cpage = pcl->compressed_pages[0];
	if (!cpage || cpage == Z_EROFS_PAGE_UNALLOCATED || ((uintptr_t)cpage & Z_EROFS_PAGE_JUSTFOUND)) {
		err = -EIO; // never read: nothing to decode from
		if (cpage && cpage != Z_EROFS_PAGE_UNALLOCATED)
			put_page((struct page *)((uintptr_t)cpage & ~Z_EROFS_PAGE_JUSTFOUND));
		cpage = nullptr;
		pcl->compressed_pages[0] = nullptr;
	} else if (!page_is_staging(cpage)) {
		if (page_is_managed(mi, cpage)) {
			if (!PageUptodate(cpage))
				err = -EIO;
		} else {
			// An output page that the block was read into.
			unsigned int pagenr = onlinepage_index(cpage);
			if (pagenr >= nr_pages) {
				err = -EFSCORRUPTED;
			} else {
				if (pages[pagenr]) {
					SetPageError(pages[pagenr]);
					onlinepage_endio(pages[pagenr]);
					err = -EFSCORRUPTED;
				}
				pages[pagenr] = cpage;
				overlapped = true;
			}
		}
	}
	if (cpage && !page_is_managed(mi, cpage) && PageError(cpage))
		err = -EIO;

	if (!err) {
		const unsigned int llen = pcl->length >> Z_EROFS_PCLUSTER_LENGTH_BIT;
		unsigned int outputsize;
		bool partial;
		if ((u64)nr_pages << PAGE_SHIFT >= (u64)cl->pageofs + llen) {
			outputsize = llen;
			partial = !(pcl->length & Z_EROFS_PCLUSTER_FULL_LENGTH);
		} else {
			outputsize = (nr_pages << PAGE_SHIFT) - cl->pageofs;
			partial = true;
		}
		struct z_erofs_decompress_req rq = {};
		rq.sb = sb;
		rq.in = &cpage;
		rq.out = pages;
		rq.pageofs_out = cl->pageofs;
		rq.inputsize = PAGE_SIZE;
		rq.outputsize = outputsize;
		rq.alg = pcl->algorithmformat;
		rq.inplace_io = overlapped;
		rq.partial_decoding = partial;
		if (outputsize)
			err = z_erofs_decompress(&rq, pagepool);
		if (err > 0)
			err = 0;
	}

	// The compressed page first: it may be one of the output pages ended below.
	if (cpage && !page_is_managed(mi, cpage)) {
		put_stagingpage(pagepool, cpage);
		WRITE_ONCE(pcl->compressed_pages[0], nullptr);
	}
	for (unsigned int i = 0; i < nr_pages; ++i) {
		struct page *page = pages[i];
		if (!page || put_stagingpage(pagepool, page))
			continue;
		if (err < 0)
			SetPageError(page);
		onlinepage_endio(page);
	}
	if (pages == z_pagemap_global)
		mutex_unlock(&z_pagemap_global_lock);
	else if (pages != pages_onstack)
		kvfree(pages);
	cl->nr_pages = 0;
	cl->vcnt = 0;
	// Free for the next request to claim.
	WRITE_ONCE(pcl->next, Z_EROFS_PCLUSTER_NIL);
	mutex_unlock(&cl->lock);
	collection_put(cl);
}

void decompress_queue(const struct decompressqueue *io, struct list_head *pagepool)
{
	z_erofs_next_t owned = io->head;
	while (owned != Z_EROFS_PCLUSTER_TAIL_CLOSED) {
		if (WARN_ON(owned == Z_EROFS_PCLUSTER_TAIL || owned == Z_EROFS_PCLUSTER_NIL))
			break;
		struct z_erofs_cluster_record *pcl = pcl_of(owned);
		owned = READ_ONCE(pcl->next);
		decompress_pcluster(io->sb, pcl, pagepool);
	}
}

void decompressqueue_work(struct work_struct *work)
{
	struct decompressqueue *bgq = container_of(work, struct decompressqueue, u.work);
	LIST_HEAD(pagepool);
	decompress_queue(bgq, &pagepool);
	erofs_put_pagepool(&pagepool);
	kfree(bgq);
}

void decompress_kickoff(struct decompressqueue *io, int bios)
{
	if (!io->background) {
		unsigned long flags;
		spin_lock_irqsave(&io->u.wait.lock, flags);
		if (!atomic_add_return(bios, &io->pending_bios))
			wake_up_locked(&io->u.wait);
		spin_unlock_irqrestore(&io->u.wait.lock, flags);
		return;
	}
	if (!atomic_add_return(bios, &io->pending_bios))
		queue_work(z_erofs_workqueue, &io->u.work);
}

void decompressqueue_endio(struct bio *bio)
{
	struct decompressqueue *q = (struct decompressqueue *)bio->bi_private;
	struct erofs_mount_info *mi = EROFS_SB(q->sb);
	const blk_status_t err = bio->bi_status;
	struct bio_vec *bvec;
	int i;
	bio_for_each_segment_all(bvec, bio, i) {
		struct page *page = bvec->bv_page;
		if (err)
			SetPageError(page);
		if (page_is_managed(mi, page)) {
			if (!err)
				SetPageUptodate(page);
			unlock_page(page);
		}
	}
	bio_put(bio);
	decompress_kickoff(q, -1);
}

// The page to read the record's block into, or null when none needs reading.
struct page *pickup_page_for_submission(struct z_erofs_cluster_record *pcl, struct list_head *pagepool,
					struct address_space *mc, gfp_t gfp)
{
	const pgoff_t index = pcl->obj.index;
	for (;;) {
		bool tocache = false;
		struct page *page = READ_ONCE(pcl->compressed_pages[0]);
		struct page *oldpage = page;
		if (page == Z_EROFS_PAGE_UNALLOCATED) {
			tocache = true;
		} else if (page) {
			const bool justfound = (uintptr_t)page & Z_EROFS_PAGE_JUSTFOUND;
			page = (struct page *)((uintptr_t)page & ~Z_EROFS_PAGE_JUSTFOUND);
			struct address_space *mapping = READ_ONCE(page->mapping);
			// An output page for in-place I/O, or a staging page: locked and ours.
			if (mapping && mapping != mc)
				return page;
			lock_page(page);
			if (page->mapping == mc) {
				WRITE_ONCE(pcl->compressed_pages[0], page);
				ClearPageError(page);
				if (!PagePrivate(page)) {
					set_page_private(page, (unsigned long)pcl);
					SetPagePrivate(page);
				} else if (justfound) {
					// Taken by another record meanwhile (cannot be: one record per block).
					WARN_ON(page_private(page) != (unsigned long)pcl);
				}
				if (PageUptodate(page)) {
					unlock_page(page);
					return nullptr;
				}
				return page;
			}
			// Truncated from the cache meanwhile: unsafe to reuse.
			unlock_page(page);
			put_page(page); // the slot's reference
			tocache = true;
		}
		struct page *fresh = erofs_allocpage(pagepool, gfp | __GFP_NOFAIL);
		if (!tocache || add_to_page_cache_lru(fresh, mc, index, gfp)) {
			fresh->mapping = Z_EROFS_MAPPING_STAGING;
			tocache = false;
		}
		if (cmpxchg(&pcl->compressed_pages[0], oldpage, fresh) != oldpage) {
			if (tocache) {
				unlock_page(fresh);
				put_page(fresh);
			} else {
				list_add(&fresh->lru, pagepool);
			}
			cond_resched();
			continue;
		}
		if (tocache) {
			set_page_private(fresh, (unsigned long)pcl);
			SetPagePrivate(fresh);
		}
		return fresh;
	}
}

void submit_queue(struct super_block *sb, z_erofs_next_t owned_head, struct list_head *pagepool,
		  struct decompressqueue *fgq, bool *force_fg)
{
	struct erofs_mount_info *mi = EROFS_SB(sb);
	struct address_space *mc = mi->managed_cache->i_mapping;
	struct decompressqueue *q[2];
	z_erofs_next_t *qtail[2];
	enum { JQ_BYPASS, JQ_SUBMIT };

	q[JQ_BYPASS] = &fgq[JQ_BYPASS];
	q[JQ_BYPASS]->sb = sb;
	q[JQ_BYPASS]->head = Z_EROFS_PCLUSTER_TAIL_CLOSED;
	q[JQ_BYPASS]->background = false;
	if (*force_fg) {
		q[JQ_SUBMIT] = &fgq[JQ_SUBMIT];
		init_waitqueue_head(&q[JQ_SUBMIT]->u.wait);
	} else {
		q[JQ_SUBMIT] = (struct decompressqueue *)kzalloc(sizeof(struct decompressqueue),
								 GFP_KERNEL | __GFP_NOFAIL);
		q[JQ_SUBMIT]->background = true;
		INIT_WORK(&q[JQ_SUBMIT]->u.work, decompressqueue_work);
	}
	q[JQ_SUBMIT]->sb = sb;
	atomic_set(&q[JQ_SUBMIT]->pending_bios, 0);
	qtail[JQ_BYPASS] = &q[JQ_BYPASS]->head;
	q[JQ_SUBMIT]->head = owned_head;
	qtail[JQ_SUBMIT] = &q[JQ_SUBMIT]->head;

	struct bio *bio = nullptr;
	pgoff_t last_index = 0;
	int nr_bios = 0;
	do {
		struct z_erofs_cluster_record *pcl = pcl_of(owned_head);
		const pgoff_t cur = pcl->obj.index;
		// Close our chain at its open end; a chain hooked behind it continues here.
		owned_head = cmpxchg(&pcl->next, Z_EROFS_PCLUSTER_TAIL, Z_EROFS_PCLUSTER_TAIL_CLOSED);
		struct page *page = pickup_page_for_submission(pcl, pagepool, mc, GFP_NOFS);
		if (!page) {
			// Nothing to read: to the bypass queue.
			if (owned_head == Z_EROFS_PCLUSTER_TAIL)
				owned_head = Z_EROFS_PCLUSTER_TAIL_CLOSED;
			WRITE_ONCE(pcl->next, Z_EROFS_PCLUSTER_TAIL_CLOSED);
			WRITE_ONCE(*qtail[JQ_SUBMIT], owned_head);
			WRITE_ONCE(*qtail[JQ_BYPASS], next_of(pcl));
			qtail[JQ_BYPASS] = &pcl->next;
			continue;
		}
		if (bio && cur != last_index + 1) {
			submit_bio(bio);
			bio = nullptr;
		}
		for (;;) {
			if (!bio) {
				bio = bio_alloc(GFP_NOIO, BIO_MAX_PAGES);
				bio->bi_end_io = decompressqueue_endio;
				bio_set_dev(bio, sb->s_bdev);
				bio->bi_iter.bi_sector = (sector_t)cur << (PAGE_SHIFT - 9);
				bio->bi_private = q[JQ_SUBMIT];
				bio->bi_opf = REQ_OP_READ;
				++nr_bios;
			}
			if (bio_add_page(bio, page, PAGE_SIZE, 0) == PAGE_SIZE)
				break;
			submit_bio(bio);
			bio = nullptr;
		}
		last_index = cur;
		qtail[JQ_SUBMIT] = &pcl->next;
	} while (owned_head != Z_EROFS_PCLUSTER_TAIL && owned_head != Z_EROFS_PCLUSTER_TAIL_CLOSED);

	if (!nr_bios) {
		// Every block was at hand: nothing waits for I/O.
		if (!*force_fg)
			kfree(q[JQ_SUBMIT]);
		*force_fg = true;
		fgq[JQ_SUBMIT].head = Z_EROFS_PCLUSTER_TAIL_CLOSED;
		atomic_set(&fgq[JQ_SUBMIT].pending_bios, 0);
		init_waitqueue_head(&fgq[JQ_SUBMIT].u.wait);
		return;
	}
	// The count is complete before the last bio can end.
	decompress_kickoff(q[JQ_SUBMIT], nr_bios);
	submit_bio(bio);
}

void runqueue(struct super_block *sb, struct decompress_frontend *fe, struct list_head *pagepool, bool force_fg)
{
	struct decompressqueue io[2];
	if (fe->owned_head == Z_EROFS_PCLUSTER_TAIL)
		return;
	memset(io, 0, sizeof(io));
	submit_queue(sb, fe->owned_head, pagepool, io, &force_fg);
	// What needed no reading is decoded at once.
	decompress_queue(&io[0], pagepool);
	if (!force_fg)
		return;
	io_wait_event(io[1].u.wait, !atomic_read(&io[1].pending_bios));
	// The last completion may still hold the lock of this queue on our stack.
	spin_lock_irq(&io[1].u.wait.lock);
	spin_unlock_irq(&io[1].u.wait.lock);
	decompress_queue(&io[1], pagepool);
}

void frontend_init(struct decompress_frontend *fe, struct inode *inode)
{
	memset(fe, 0, sizeof(*fe));
	fe->inode = inode;
	fe->owned_head = Z_EROFS_PCLUSTER_TAIL;
	fe->mode = COLLECT_PRIMARY_FOLLOWED;
	fe->backmost = true;
}

int z_erofs_vle_normalaccess_readpage(struct file *file, struct page *page)
{
	(void)file;
	struct inode *const inode = page->mapping->host;
	struct decompress_frontend f;
	LIST_HEAD(pagepool);
	trace_erofs_readpage(page, false);
	frontend_init(&f, inode);
	f.headoffset = (erofs_off_t)page->index << PAGE_SHIFT;
	int err = do_read_page(&f, page, &pagepool);
	(void)collector_end(&f);
	// Decoded here, whatever the outcome: records already joined to the chain need it.
	runqueue(inode->i_sb, &f, &pagepool, true);
	if (err)
		erofs_err(inode->i_sb, "failed to read, err [%d]", err);
	if (f.map.mpage)
		put_page(f.map.mpage);
	erofs_put_pagepool(&pagepool);
	return err;
}

int z_erofs_vle_normalaccess_readpages(struct file *filp, struct address_space *mapping, struct list_head *pages,
				       unsigned int nr_pages)
{
	(void)filp;
	struct inode *const inode = mapping->host;
	struct erofs_mount_info *const mi = EROFS_SB(inode->i_sb);
	bool sync = nr_pages <= mi->max_sync_decompress_pages;
	struct decompress_frontend f;
	gfp_t gfp = mapping_gfp_constraint(mapping, GFP_KERNEL);
	struct page *head = nullptr;
	LIST_HEAD(pagepool);

	trace_erofs_readpages(inode, list_last_entry(pages, struct page, lru)->index, nr_pages, false);
	frontend_init(&f, inode);
	f.headoffset = (erofs_off_t)list_last_entry(pages, struct page, lru)->index << PAGE_SHIFT;
	for (; nr_pages; --nr_pages) {
		struct page *page = list_last_entry(pages, struct page, lru);
		list_del(&page->lru);
		// Read-ahead that nobody waits for yet: decode it in the background as well.
		sync &= !(PageReadahead(page) && !head);
		if (add_to_page_cache_lru(page, mapping, page->index, gfp)) {
			list_add(&page->lru, &pagepool);
			continue;
		}
		set_page_private(page, (unsigned long)head);
		head = page;
	}
	// From the highest page down.
	while (head) {
		struct page *page = head;
		head = (struct page *)page_private(page);
		int err = do_read_page(&f, page, &pagepool);
		if (err)
			erofs_err(inode->i_sb, "readahead error at page %lu @ nid %llu", page->index,
				  (unsigned long long)EROFS_I(inode)->nid);
		put_page(page);
	}
	(void)collector_end(&f);
	runqueue(inode->i_sb, &f, &pagepool, sync);
	if (f.map.mpage)
		put_page(f.map.mpage);
	erofs_put_pagepool(&pagepool);
	return 0;
}

// A managed page can go when no record holds it, or when the record holding it is idle.
int managed_cache_releasepage(struct page *page, gfp_t gfp)
{
	(void)gfp;
	if (!PagePrivate(page))
		return 1;
	struct z_erofs_cluster_record *const pcl = (struct z_erofs_cluster_record *)page_private(page);
	int ret = 0;
	if (workgroup_try_to_freeze(&pcl->obj, 1)) {
		if (pcl->compressed_pages[0] == page) {
			WRITE_ONCE(pcl->compressed_pages[0], nullptr);
			ret = 1;
		}
		workgroup_unfreeze(&pcl->obj, 1);
		if (ret) {
			set_page_private(page, 0);
			ClearPagePrivate(page);
			put_page(page);
		}
	}
	return ret;
}

void managed_cache_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
	if (offset == 0 && length == PAGE_SIZE)
		while (!managed_cache_releasepage(page, GFP_NOFS))
			cond_resched();
}

unsigned long erofs_shrink_count(struct shrinker *, struct shrink_control *)
{
	return (unsigned long)atomic_long_read(&erofs_global_shrink_cnt);
}

DEFINE_SPINLOCK(erofs_sb_list_lock);
LIST_HEAD(erofs_sb_list);
unsigned int shrinker_run_no;

unsigned long erofs_shrink_scan(struct shrinker *, struct shrink_control *sc)
{
	const unsigned long nr = sc->nr_to_scan;
	unsigned long freed = 0;
	unsigned int run_no;
	spin_lock(&erofs_sb_list_lock);
	do
		run_no = ++shrinker_run_no;
	while (run_no == 0);
	struct list_head *p = erofs_sb_list.next;
	while (p != &erofs_sb_list) {
		struct erofs_mount_info *mi = list_entry(p, struct erofs_mount_info, list);
		// Each volume visited goes to the end: seeing one again means the walk is done.
		if (mi->shrinker_run_no == run_no)
			break;
		if (!mutex_trylock(&mi->umount_mutex)) {
			p = p->next;
			continue;
		}
		spin_unlock(&erofs_sb_list_lock);
		mi->shrinker_run_no = run_no;
		freed += erofs_reclaim_clusters(mi, nr - freed, false);
		spin_lock(&erofs_sb_list_lock);
		p = p->next;
		list_move_tail(&mi->list, &erofs_sb_list);
		mutex_unlock(&mi->umount_mutex);
		if (freed >= nr)
			break;
	}
	spin_unlock(&erofs_sb_list_lock);
	return freed;
}

bool zip_started;

} // namespace

extern "C" {

struct workqueue_struct *z_erofs_workqueue;
atomic_long_t erofs_global_shrink_cnt;

struct page *erofs_allocpage(struct list_head *pool, gfp_t gfp)
{
	if (!list_empty(pool)) {
		struct page *page = list_first_entry(pool, struct page, lru);
		list_del(&page->lru);
		page->mapping = nullptr;
		// A failed read of its last use must not fail the next one.
		ClearPageError(page);
		return page;
	}
	return alloc_page(gfp);
}

void erofs_put_pagepool(struct list_head *pool)
{
	while (!list_empty(pool)) {
		struct page *page = list_first_entry(pool, struct page, lru);
		list_del(&page->lru);
		page->mapping = nullptr;
		put_page(page);
	}
}

unsigned long erofs_reclaim_clusters(struct erofs_mount_info *mi, unsigned long nr_shrink, bool cleanup)
{
	(void)cleanup;
	void *batch[15];
	pgoff_t first_index = 0;
	unsigned long freed = 0;
	for (;;) {
		unsigned int i = 0;
		spin_lock(&mi->workstn_lock);
		unsigned int found = radix_tree_gang_lookup(&mi->workstn_tree, batch, first_index, 15);
		for (; i < found; ++i) {
			struct erofs_workgroup *grp = (struct erofs_workgroup *)batch[i];
			first_index = grp->index + 1;
			if (!try_to_release_workgroup(mi, grp))
				continue;
			++freed;
			if (!--nr_shrink)
				break;
		}
		spin_unlock(&mi->workstn_lock);
		if (!i || !nr_shrink)
			break;
	}
	return freed;
}

int z_erofs_init_zip_subsystem(void)
{
	if (zip_started)
		return 0;
	pcluster_cachep = kmem_cache_create("erofs_compress", sizeof(struct z_erofs_cluster_record), 0,
					    SLAB_RECLAIM_ACCOUNT, pcluster_init_once);
	if (!pcluster_cachep)
		return -ENOMEM;
	const unsigned int onlinecpus = num_possible_cpus();
	z_erofs_workqueue = alloc_workqueue("erofs_unzipd", WQ_UNBOUND | WQ_HIGHPRI | WQ_CPU_INTENSIVE,
					    (int)(onlinecpus + onlinecpus / 4));
	if (!z_erofs_workqueue) {
		kmem_cache_destroy(pcluster_cachep);
		pcluster_cachep = nullptr;
		return -ENOMEM;
	}
	if (z_erofs_pcpubuf_init()) {
		destroy_workqueue(z_erofs_workqueue);
		z_erofs_workqueue = nullptr;
		kmem_cache_destroy(pcluster_cachep);
		pcluster_cachep = nullptr;
		return -ENOMEM;
	}
	zip_started = true;
	return 0;
}

void z_erofs_exit_zip_subsystem(void)
{
	if (!zip_started)
		return;
	z_erofs_pcpubuf_exit();
	destroy_workqueue(z_erofs_workqueue);
	z_erofs_workqueue = nullptr;
	// Records freed after a grace period must be gone before their cache.
	rcu_barrier();
	kmem_cache_destroy(pcluster_cachep);
	pcluster_cachep = nullptr;
	zip_started = false;
}

void erofs_register_super(struct super_block *sb)
{
	struct erofs_mount_info *mi = EROFS_SB(sb);
	spin_lock(&erofs_sb_list_lock);
	list_add(&mi->list, &erofs_sb_list);
	spin_unlock(&erofs_sb_list_lock);
}

void erofs_unregister_super(struct super_block *sb)
{
	struct erofs_mount_info *mi = EROFS_SB(sb);
	mutex_lock(&mi->umount_mutex);
	// Read-aheads still decoding in the background hold records of the volume.
	flush_workqueue(z_erofs_workqueue);
	// Everything of the volume goes, whatever the count asked.
	erofs_reclaim_clusters(mi, ~0UL, true);
	spin_lock(&erofs_sb_list_lock);
	list_del_init(&mi->list);
	spin_unlock(&erofs_sb_list_lock);
	mutex_unlock(&mi->umount_mutex);
}

const struct address_space_operations z_erofs_vle_normalaccess_aops = {
	.readpage = z_erofs_vle_normalaccess_readpage,
	.readpages = z_erofs_vle_normalaccess_readpages,
};

const struct address_space_operations managed_cache_aops = {
	.invalidatepage = managed_cache_invalidatepage,
	.releasepage = managed_cache_releasepage,
};

struct shrinker erofs_shrinker_info = {
	.count_objects = erofs_shrink_count,
	.scan_objects = erofs_shrink_scan,
	.seeks = DEFAULT_SEEKS,
};

} // extern "C"
