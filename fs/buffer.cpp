// Buffer heads: blocks held in page-cache pages, their per-CPU cache of recent lookups, the
// block-device lookups (__find_get_block, __getblk_gfp, __bread_gfp), single-buffer I/O and
// its completions, dirtying and the per-inode association lists, release of a page's
// buffers, and the obsolete bdflush call.
#include <trace/events/block.h>
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/buffer_head.h>
#include <ombri/capability.h>
#include <ombri/cpuhotplug.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/pgtable.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/swap.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/wait_bit.h>
#include <ombri/writeback.h>

// Keeps block-sized pieces of device pages findable by device, block number and size, and moves
// them to and from disk. A lookup tries the running CPU's small cache, then the device's page
// cache; __getblk_gfp creates the page's buffers when both miss, and __bread_gfp also reads a
// buffer that is not up to date. I/O runs under the buffer's lock bit, and the synchronous
// completions unlock it and drop a reference taken before submission. A page's buffers form a ring
// through b_this_page. The mapping's private_lock guards attaching and detaching that ring and the
// association lists.
static struct kmem_cache *bh_cachep;
// Refreshed in bh_count_recalc at intervals, so it can lag behind the real number of buffer heads.
int buffer_heads_over_limit;
unsigned long bh_count_limit;

// A buffer head may be allocated on one CPU and freed on another, so a single CPU's count can go
// negative; only the sum over CPUs is meaningful.
struct bh_accounting {
	int count;
	unsigned int recalc_tick;
};
static DEFINE_PER_CPU(struct bh_accounting, cpu_bh_stats);

#define BH_LRU_SIZE 16
// Slot 0 holds the most recent lookup. Each non-NULL slot owns one reference on its buffer, so
// whoever empties or overwrites a slot must drop that reference.
struct bh_lru {
	struct buffer_head *bhs[BH_LRU_SIZE];
};
static DEFINE_PER_CPU(struct bh_lru, cpu_bh_cache);

static DEFINE_RATELIMIT_STATE(buffer_io_error_rs, 5 * HZ, 10);

void buffer_io_error(struct buffer_head *bh, const char *msg)
{
	// The quiet bit is tested first so that a silenced buffer does not use up the budget of ten
	// messages per five seconds, which is shared by all devices.
	if (!test_bit(BH_Quiet, &bh->b_state) && __ratelimit(&buffer_io_error_rs))
		printk(KERN_ERR "Buffer I/O error on dev %pg, logical block %llu%s\n", bh->b_bdev,
		       (unsigned long long)bh->b_blocknr, msg);
}

// ---- locking ----

void __lock_buffer(struct buffer_head *bh) { wait_on_bit_lock_io(&bh->b_state, BH_Lock, TASK_UNINTERRUPTIBLE); }
EXPORT_SYMBOL(__lock_buffer);

void unlock_buffer(struct buffer_head *bh)
{
	// Makes everything written under the lock visible before the bit is seen clear.
	smp_mb__before_atomic();
	clear_bit(BH_Lock, &bh->b_state);
	// wake_up_bit looks for waiters without a lock. Without this barrier that look could happen
	// before the clear is visible, and a task just going to sleep would miss its wakeup.
	smp_mb__after_atomic();
	wake_up_bit(&bh->b_state, BH_Lock);
}
EXPORT_SYMBOL(unlock_buffer);

void __wait_on_buffer(struct buffer_head *bh) { wait_on_bit_io(&bh->b_state, BH_Lock, TASK_UNINTERRUPTIBLE); }
EXPORT_SYMBOL(__wait_on_buffer);

// The bit lock of a page's first buffer that serialises its buffers' completions.
static void bh_uptodate_lock(struct buffer_head *first)
{
	while (test_and_set_bit(BH_Uptodate_Lock, &first->b_state))
		cpu_relax();
}
static void bh_uptodate_unlock(struct buffer_head *first) { smp_mb__before_atomic();
	clear_bit(BH_Uptodate_Lock, &first->b_state); }

// ---- allocation and accounting ----

static void bh_count_recalc(int delta)
{
	// Preemption stays off so that the count and the tick belong to one CPU throughout.
	preempt_disable();
	struct bh_accounting *acct = this_cpu_ptr(&cpu_bh_stats);
	acct->count += delta;
	// Summing over CPUs is costly, so it is done rarely: the tick is compared before its
	// increment, so calls 1 to 4096 see 0 to 4095 and skip, and call 4097 sees 4096, sums and
	// starts again from zero.
	if (acct->recalc_tick++ >= 4096) {
		acct->recalc_tick = 0;
		long tot = 0;
		unsigned int cpu;
		for_each_online_cpu(cpu)
			tot += per_cpu(cpu_bh_stats, cpu).count;
		buffer_heads_over_limit = tot > (long)bh_count_limit;
	}
	preempt_enable();
}

struct buffer_head *alloc_buffer_head(gfp_t gfp_flags)
{
	struct buffer_head *ret = (struct buffer_head *)kmem_cache_zalloc(bh_cachep, gfp_flags);
	if (ret) {
		// The list node must start out empty: free_buffer_head insists on an empty one, and
		// list_move_tail in mark_buffer_dirty_inode unlinks it before adding it.
		INIT_LIST_HEAD(&ret->b_assoc_buffers);
		bh_count_recalc(1);
	}
	return ret;
}
EXPORT_SYMBOL(alloc_buffer_head);

void free_buffer_head(struct buffer_head *bh)
{
	// A buffer still on an association list would leave that list pointing at freed memory.
	BUG_ON(!list_empty(&bh->b_assoc_buffers));
	kmem_cache_free(bh_cachep, bh);
	bh_count_recalc(-1);
}
EXPORT_SYMBOL(free_buffer_head);

void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset)
{
	bh->b_page = page;
	BUG_ON(offset >= PAGE_SIZE);
	bh->b_data = (char *)page_address(page) + offset;
}
EXPORT_SYMBOL(set_bh_page);

// Builds a NULL-terminated chain, not yet a ring, working from the end of the page so that the
// head covers offset 0. With a 4096-byte page and size 1024 the offsets are 3072, 2048, 1024 and
// 0. With retry set the allocations may not fail; without it the caller must handle NULL.
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, bool retry)
{
	gfp_t gfp = GFP_NOFS | __GFP_ACCOUNT;
	struct buffer_head *head = NULL;

	if (retry)
		gfp |= __GFP_NOFAIL;
	// The offset is signed because the loop ends by stepping below zero.
	for (long offset = (long)(PAGE_SIZE - size); offset >= 0; offset -= (long)size) {
		struct buffer_head *bh = alloc_buffer_head(gfp);
		if (!bh) {
			// Undo a partial chain: the buffers made so far are linked from head and attached to
			// no page yet, so freeing them is enough.
			while (head) {
				bh = head;
				head = head->b_this_page;
				free_buffer_head(bh);
			}
			return NULL;
		}
		bh->b_this_page = head;
		bh->b_blocknr = (sector_t)-1;
		head = bh;
		bh->b_size = size;
		set_bh_page(bh, page, (unsigned long)offset);
	}
	return head;
}
EXPORT_SYMBOL_GPL(alloc_page_buffers);

static void attach_page_buffers(struct page *page, struct buffer_head *head)
{
	// The attached ring holds its own page reference, which page_detach_buffers drops.
	get_page(page);
	SetPagePrivate(page);
	set_page_private(page, (unsigned long)head);
}

// Closes the chain into the ring that the page walks rely on: they stop on coming back to the
// head, so a NULL link left in place would be followed.
static struct buffer_head *link_ring(struct buffer_head *head)
{
	struct buffer_head *bh = head, *tail;
	do {
		tail = bh;
		bh = bh->b_this_page;
	} while (bh);
	tail->b_this_page = head;
	return tail;
}

void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state)
{
	// With retry set the chain is not checked for NULL. The caller's state bits go on while the
	// chain is still private to this function.
	struct buffer_head *head = alloc_page_buffers(page, blocksize, true), *bh = head;
	do {
		bh->b_state |= b_state;
		bh = bh->b_this_page;
	} while (bh);
	link_ring(head);

	// Dirty and uptodate are copied from the page and the ring attached under one hold of
	// private_lock. __set_page_dirty_buffers takes the same lock, so it cannot dirty the page
	// between the copy and the attach and leave the new buffers clean.
	spin_lock(&page->mapping->private_lock);
	if (PageUptodate(page) || PageDirty(page)) {
		bh = head;
		do {
			if (PageDirty(page))
				set_buffer_dirty(bh);
			if (PageUptodate(page))
				set_buffer_uptodate(bh);
			bh = bh->b_this_page;
		} while (bh != head);
	}
	attach_page_buffers(page, head);
	spin_unlock(&page->mapping->private_lock);
}
EXPORT_SYMBOL(create_empty_buffers);

// ---- the per-CPU cache ----

static void cpu_bh_cache_insert(struct buffer_head *bh)
{
	// Pushes bh in at slot 0 and shifts the others down by one. With slots A, B, C, inserting C
	// stores C, then A, then B, and gets C back as the evictee: no slot was lost and C's existing
	// reference still counts.
	struct buffer_head *evictee = bh;

	BUG_ON(irqs_disabled());
	// invalidate_bh_lru and bh_evict_from_cpu_cache reach this CPU as interrupts, so masking them
	// keeps the array whole during the shift. It also rules out migration to another CPU.
	local_irq_disable();
	struct bh_lru *b = this_cpu_ptr(&cpu_bh_cache);
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		struct buffer_head *tmp = b->bhs[i];
		b->bhs[i] = evictee;
		evictee = tmp;
		if (evictee == bh) {
			// Already cached further down: it only moved to the front.
			local_irq_enable();
			return;
		}
	}
	// bh was not cached before, so its new slot needs a reference. The buffer pushed out of the
	// last slot, possibly NULL, gives up its own after interrupts are back on.
	get_bh(bh);
	local_irq_enable();
	brelse(evictee);
}

static struct buffer_head *cpu_bh_cache_lookup(struct block_device *bdev, sector_t block, unsigned size)
{
	struct buffer_head *ret = NULL;

	BUG_ON(irqs_disabled());
	local_irq_disable();
	struct bh_lru *b = this_cpu_ptr(&cpu_bh_cache);
	for (unsigned i = 0; i < BH_LRU_SIZE; i++) {
		struct buffer_head *bh = b->bhs[i];
		if (bh && bh->b_blocknr == block && bh->b_bdev == bdev && bh->b_size == size) {
			// Move the hit to the front by shifting the entries before it down one place. The slot
			// keeps its reference, and the caller gets a separate one from get_bh.
			while (i) {
				b->bhs[i] = b->bhs[i - 1];
				i--;
			}
			b->bhs[0] = bh;
			get_bh(bh);
			ret = bh;
			break;
		}
	}
	local_irq_enable();
	return ret;
}

// Runs on the CPU whose cache is being emptied, as an on_each_cpu_cond callback, so it cannot
// interleave with an insert or lookup there.
static void invalidate_bh_lru(void *arg)
{
	struct bh_lru *b = this_cpu_ptr(&cpu_bh_cache);
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		brelse(b->bhs[i]);
		b->bhs[i] = NULL;
	}
}

// Reads another CPU's slots without a lock. The answer is a hint for choosing which CPUs to
// interrupt and may be stale at once.
bool has_bh_in_lru(int cpu, void *dummy)
{
	struct bh_lru *b = per_cpu_ptr(&cpu_bh_cache, cpu);
	for (int i = 0; i < BH_LRU_SIZE; i++)
		if (b->bhs[i])
			return true;
	return false;
}

void invalidate_bh_lrus(void) { on_each_cpu_cond(has_bh_in_lru, invalidate_bh_lru, NULL, true, GFP_KERNEL); }
EXPORT_SYMBOL_GPL(invalidate_bh_lrus);

static bool bh_in_cpu_cache(int cpu, void *arg)
{
	struct bh_lru *b = per_cpu_ptr(&cpu_bh_cache, cpu);
	for (int i = 0; i < BH_LRU_SIZE; i++)
		if (b->bhs[i] == arg)
			return true;
	return false;
}

// Drops at most one reference and stops, since insertion keeps a buffer from occupying two slots
// of the same CPU. If the slot has been reused since bh_in_cpu_cache looked, nothing happens.
static void bh_evict_from_cpu_cache(void *arg)
{
	struct bh_lru *b = this_cpu_ptr(&cpu_bh_cache);
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		if (b->bhs[i] == arg) {
			b->bhs[i] = NULL;
			__brelse((struct buffer_head *)arg);
			return;
		}
	}
}

static int cpu_bh_cache_cpu_dead(unsigned int cpu)
{
	// The dead CPU can no longer touch its slots, so another CPU may empty them directly.
	struct bh_lru *b = per_cpu_ptr(&cpu_bh_cache, cpu);
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		brelse(b->bhs[i]);
		b->bhs[i] = NULL;
	}
	// The teardown runs preemptible: the running CPU stays put while its count is added to.
	preempt_disable();
	// Fold the count into a live CPU, because bh_count_recalc sums online CPUs and would otherwise
	// lose the dead one's share.
	this_cpu_ptr(&cpu_bh_stats)->count += per_cpu(cpu_bh_stats, cpu).count;
	per_cpu(cpu_bh_stats, cpu).count = 0;
	preempt_enable();
	return 0;
}

// ---- lookup ----

static struct buffer_head *__find_get_block_slow(struct block_device *bdev, sector_t block)
{
	struct inode *bd_inode = bdev->bd_inode;
	struct address_space *bd_mapping = bd_inode->i_mapping;
	struct buffer_head *ret = NULL;
	static DEFINE_RATELIMIT_STATE(last_warned, HZ, 1);

	// Turns a block number into a page index using the device inode's block size. With 4096-byte
	// pages and 1024-byte blocks the shift is 2, so block 10 lies in page 2.
	pgoff_t index = (pgoff_t)(block >> (PAGE_SHIFT - bd_inode->i_blkbits));
	struct page *page = find_get_page_flags(bd_mapping, index, FGP_ACCESSED);
	if (!page)
		return NULL;

	// Under this lock the ring cannot be detached, so taking a reference on a buffer found here is
	// enough to keep try_to_free_buffers from freeing it.
	spin_lock(&bd_mapping->private_lock);
	if (page_has_buffers(page)) {
		struct buffer_head *head = page_buffers(page), *bh = head;
		bool all_mapped = true;
		do {
			if (!buffer_mapped(bh))
				all_mapped = false;
			else if (bh->b_blocknr == block) {
				ret = bh;
				get_bh(bh);
				break;
			}
			bh = bh->b_this_page;
		} while (bh != head);
		// Every buffer mapped and none the block: the page holds someone else's blocks.
		if (!ret && all_mapped) {
			ratelimit_set_flags(&last_warned, RATELIMIT_MSG_ON_RELEASE);
			if (__ratelimit(&last_warned))
				printk(KERN_ERR "__find_get_block_slow() failed. block=%llu, b_blocknr=%llu, "
						"b_state=0x%08lx, b_size=%zu, device %pg blocksize: %d\n",
				       (unsigned long long)block, (unsigned long long)head->b_blocknr, head->b_state,
				       head->b_size, bdev, 1 << bd_inode->i_blkbits);
		}
	}
	spin_unlock(&bd_mapping->private_lock);
	put_page(page);
	return ret;
}

// Returns a referenced buffer or NULL; the caller must release it. The slow path is not given the
// size, so it matches by block number alone, whereas the per-CPU cache also compares the size.
struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned size)
{
	struct buffer_head *bh = cpu_bh_cache_lookup(bdev, block, size);
	if (bh) {
		touch_buffer(bh);
		return bh;
	}
	bh = __find_get_block_slow(bdev, block);
	if (bh)
		cpu_bh_cache_insert(bh);
	return bh;
}
EXPORT_SYMBOL(__find_get_block);

static sector_t bdev_init_page_buffers(struct page *page, struct block_device *bdev, sector_t block, int size)
{
	struct buffer_head *head = page_buffers(page), *bh = head;
	int uptodate = PageUptodate(page);
	loff_t sz = i_size_read(bdev->bd_inode);
	// A device of size zero is treated as unbounded. Otherwise a partial last block does not
	// count: 10752 bytes in 1024-byte blocks give an end block of 10.
	sector_t end_block = sz ? (sector_t)(sz >> ilog2(size)) : ~(sector_t)0;

	do {
		// Buffers already mapped keep their state, so running this again on a populated page is
		// harmless. Blocks past the end get a number but stay unmapped.
		if (!buffer_mapped(bh)) {
			bh->b_end_io = NULL;
			bh->b_private = NULL;
			bh->b_bdev = bdev;
			bh->b_blocknr = block;
			if (uptodate)
				set_buffer_uptodate(bh);
			if (block < end_block)
				set_buffer_mapped(bh);
		}
		block++;
		bh = bh->b_this_page;
	} while (bh != head);
	return end_block;
}

// Makes sure the page at index carries buffers of the given size. Returns 1 when the block lies
// within the device, -ENXIO when it lies past the end, and 0 when buffers of another size are busy
// and the caller should try again.
static int bdev_grow_page(struct block_device *bdev, sector_t block, pgoff_t index, int size, int sizebits,
			  gfp_t gfp)
{
	struct inode *inode = bdev->bd_inode;
	// Clearing __GFP_FS keeps reclaim from calling back into a filesystem that may hold locks
	// here. __GFP_NOFAIL is why the page is used without a NULL check.
	gfp_t gfp_mask = (mapping_gfp_constraint(inode->i_mapping, ~__GFP_FS)) | gfp | __GFP_NOFAIL;
	sector_t end_block;
	int ret = 0;

	struct page *page = find_or_create_page(inode->i_mapping, index, gfp_mask);
	BUG_ON(!PageLocked(page));

	if (page_has_buffers(page)) {
		struct buffer_head *bh = page_buffers(page);
		if (bh->b_size == (size_t)size) {
			// The first block of the page is index << sizebits. For block 10 with sizebits 2,
			// index is 2 and numbering starts at 8, so block 10 is the third buffer.
			end_block = bdev_init_page_buffers(page, bdev, (sector_t)index << sizebits, size);
			goto done;
		}
		if (!try_to_free_buffers(page))
			goto failed;
	}

	{
		struct buffer_head *head = alloc_page_buffers(page, (unsigned long)size, true);
		// The ring is attached and numbered under the lock, so __find_get_block_slow cannot see
		// buffers that are not yet mapped.
		spin_lock(&inode->i_mapping->private_lock);
		link_ring(head);
		attach_page_buffers(page, head);
		end_block = bdev_init_page_buffers(page, bdev, (sector_t)index << sizebits, size);
		spin_unlock(&inode->i_mapping->private_lock);
	}
done:
	ret = (block < end_block) ? 1 : -ENXIO;
failed:
	unlock_page(page);
	// Drops the lookup's page reference; attached buffers hold the page through their own.
	put_page(page);
	return ret;
}

// Returns a referenced buffer whose contents may not be up to date. NULL means a bad size or a
// block past the end of the device. The size must be a multiple of the logical block size, at
// least 512 and at most a page.
struct buffer_head *__getblk_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp)
{
	struct buffer_head *bh = __find_get_block(bdev, block, size);
	if (bh)
		return bh;

	unsigned lbs = bdev_logical_block_size(bdev);
	if (!lbs)
		lbs = 512;
	if (unlikely(size & (lbs - 1) || size < 512 || size > PAGE_SIZE)) {
		printk(KERN_ERR "getblk(): invalid block size %d requested\n", size);
		printk(KERN_ERR "logical block size: %d\n", lbs);
		dump_stack();
		return NULL;
	}

	// Growing the page returns no buffer, so each round looks it up again. The loop also covers a
	// page whose old buffers were busy, or whose new ones were freed before the lookup.
	for (;;) {
		bh = __find_get_block(bdev, block, size);
		if (bh)
			return bh;
		int sizebits = ilog2(PAGE_SIZE / size);
		pgoff_t index = (pgoff_t)(block >> sizebits);
		if (bdev_grow_page(bdev, block, index, (int)size, sizebits, gfp) < 0)
			return NULL;
	}
}
EXPORT_SYMBOL(__getblk_gfp);

void __brelse(struct buffer_head *buf)
{
	// A count already at zero means one release too many; it is reported and left alone rather
	// than taken below zero.
	if (atomic_read(&buf->b_count)) {
		put_bh(buf);
		return;
	}
	WARN(1, KERN_ERR "VFS: brelse: Trying to free free buffer\n");
}
EXPORT_SYMBOL(__brelse);

// The caller must hold the private_lock that guards the list the buffer is on.
static void bh_assoc_unlink(struct buffer_head *bh)
{
	list_del_init(&bh->b_assoc_buffers);
	WARN_ON(!bh->b_assoc_map);
	bh->b_assoc_map = NULL;
}

// Like a release, but first discards pending dirty state and takes the buffer off its inode's
// list, so the contents need not reach disk. It consumes the caller's reference.
void __bforget(struct buffer_head *bh)
{
	clear_buffer_dirty(bh);
	if (bh->b_assoc_map) {
		struct address_space *buffer_mapping = bh->b_page->mapping;
		spin_lock(&buffer_mapping->private_lock);
		list_del_init(&bh->b_assoc_buffers);
		bh->b_assoc_map = NULL;
		spin_unlock(&buffer_mapping->private_lock);
	}
	__brelse(bh);
}
EXPORT_SYMBOL(__bforget);

// ---- I/O ----

void end_buffer_read_sync(struct buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	// Unlocking wakes the waiters, so the uptodate bit must be settled before this. The reference
	// goes last because the buffer is still touched while unlocking.
	unlock_buffer(bh);
	put_bh(bh);
}
EXPORT_SYMBOL(end_buffer_read_sync);

// Records the error on the page's own mapping and on the mapping the buffer is associated with, so
// a later sync of either can report it.
void mark_buffer_write_io_error(struct buffer_head *bh)
{
	set_buffer_write_io_error(bh);
	if (bh->b_page && bh->b_page->mapping)
		mapping_set_error(bh->b_page->mapping, -EIO);
	if (bh->b_assoc_map)
		mapping_set_error(bh->b_assoc_map, -EIO);
}
EXPORT_SYMBOL(mark_buffer_write_io_error);

void end_buffer_write_sync(struct buffer_head *bh, int uptodate)
{
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		buffer_io_error(bh, ", lost sync page write");
		mark_buffer_write_io_error(bh);
		clear_buffer_uptodate(bh);
	}
	unlock_buffer(bh);
	put_bh(bh);
}
EXPORT_SYMBOL(end_buffer_write_sync);

void end_buffer_async_write(struct buffer_head *bh, int uptodate)
{
	unsigned long flags;
	struct page *page = bh->b_page;

	BUG_ON(!buffer_async_write(bh));
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		buffer_io_error(bh, ", lost async page write");
		mark_buffer_write_io_error(bh);
		clear_buffer_uptodate(bh);
		SetPageError(page);
	}

	struct buffer_head *first = page_buffers(page);
	// Completions of buffers on one page may run on several CPUs at once. The bit lock on the
	// first buffer makes clearing this buffer's flag and scanning the others one step, so exactly
	// one completion finds none left and ends writeback. Interrupts are off because another
	// completion on this CPU would spin on the bit forever.
	local_irq_save(flags);
	bh_uptodate_lock(first);
	clear_buffer_async_write(bh);
	unlock_buffer(bh);
	for (struct buffer_head *tmp = bh->b_this_page; tmp != bh; tmp = tmp->b_this_page) {
		if (buffer_async_write(tmp)) {
			BUG_ON(!buffer_locked(tmp));
			bh_uptodate_unlock(first);
			local_irq_restore(flags);
			return;
		}
	}
	bh_uptodate_unlock(first);
	local_irq_restore(flags);
	end_page_writeback(page);
}
EXPORT_SYMBOL(end_buffer_async_write);

// The page's writeback ends when its last marked buffer completes, so all buffers of one writeback
// need marking before the first is submitted.
void mark_buffer_async_write(struct buffer_head *bh)
{
	bh->b_end_io = end_buffer_async_write;
	set_buffer_async_write(bh);
}
EXPORT_SYMBOL(mark_buffer_async_write);

static void bh_bio_end_io(struct bio *bio)
{
	struct buffer_head *bh = (struct buffer_head *)bio->bi_private;
	if (unlikely(bio_flagged(bio, BIO_QUIET)))
		set_bit(BH_Quiet, &bh->b_state);
	// The handler may drop the last hold on the buffer, so bh must not be used after this call.
	bh->b_end_io(bh, !bio->bi_status);
	bio_put(bio);
}

void bio_trim_to_device_end(struct bio *bio)
{
	sector_t maxsector;
	struct bio_vec *bvec;
	unsigned truncated_bytes;
	struct hd_struct *part;

	rcu_read_lock();
	part = __disk_get_part(bio->bi_disk, bio->bi_partno);
	maxsector = part ? part_nr_sects_read(part) : get_capacity(bio->bi_disk);
	rcu_read_unlock();
	if (!maxsector)
		return;
	// A bio starting at or past the end is the driver's to refuse: only a straddling one is cut.
	if (unlikely(bio->bi_iter.bi_sector >= maxsector))
		return;
	// Example: a device of 1001 sectors and a 4096-byte bio at sector 1000. One sector remains,
	// the bio wants 8, so 3584 bytes are cut and 512 stay.
	maxsector -= bio->bi_iter.bi_sector;
	if (likely((bio->bi_iter.bi_size >> 9) <= maxsector))
		return;
	truncated_bytes = bio->bi_iter.bi_size - (unsigned)(maxsector << 9);
	(void)bvec;
	bio_truncate(bio, bio->bi_iter.bi_size - truncated_bytes);
}

static int bh_submit_bio(int op, int op_flags, struct buffer_head *bh, enum rw_hint write_hint,
			 struct writeback_control *wbc)
{
	// The caller must hand over a locked, mapped buffer with its completion set. The completion
	// handler does the unlocking, not this function.
	BUG_ON(!buffer_locked(bh));
	BUG_ON(!buffer_mapped(bh));
	BUG_ON(!bh->b_end_io);
	BUG_ON(buffer_delay(bh));
	BUG_ON(buffer_unwritten(bh));

	// Writing the buffer again clears the error of an earlier write; the first write never does.
	if (test_set_buffer_req(bh) && (op == REQ_OP_WRITE))
		clear_buffer_write_io_error(bh);

	struct bio *bio = bio_alloc_bioset(GFP_NOIO, 1, &fs_bio_set);
	// b_blocknr counts blocks of b_size while bios count 512-byte sectors: block 10 of 4096 bytes
	// starts at sector 80.
	bio->bi_iter.bi_sector = bh->b_blocknr * (bh->b_size >> 9);
	bio_set_dev(bio, bh->b_bdev);
	bio->bi_write_hint = (unsigned short)write_hint;
	bio_add_page(bio, bh->b_page, (unsigned)bh->b_size, (unsigned)bh_offset(bh));
	BUG_ON(bio->bi_iter.bi_size != bh->b_size);
	bio->bi_end_io = bh_bio_end_io;
	bio->bi_private = bh;
	if (buffer_meta(bh))
		op_flags |= REQ_META;
	if (buffer_prio(bh))
		op_flags |= REQ_PRIO;
	bio->bi_opf = (unsigned)(op | op_flags);
	bio_trim_to_device_end(bio);
	submit_bio(bio);
	return 0;
}

int submit_bh(int op, int op_flags, struct buffer_head *bh) { return bh_submit_bio(op, op_flags, bh, WRITE_LIFE_NOT_SET, NULL); }
EXPORT_SYMBOL(submit_bh);

// Starts I/O without waiting and reports nothing. Buffers locked by someone else are skipped, even
// if dirty, so this does not guarantee that data reaches disk. Clean buffers on a write, and
// uptodate ones on a read, are just unlocked again.
void ll_rw_block(int op, int op_flags, int nr, struct buffer_head *bhs[])
{
	for (int i = 0; i < nr; i++) {
		struct buffer_head *bh = bhs[i];
		if (!trylock_buffer(bh))
			continue;
		if (op == REQ_OP_WRITE) {
			if (test_clear_buffer_dirty(bh)) {
				bh->b_end_io = end_buffer_write_sync;
				// This reference belongs to the completion handler, which drops it after
				// unlocking.
				get_bh(bh);
				submit_bh(op, op_flags, bh);
				continue;
			}
		} else {
			if (!buffer_uptodate(bh)) {
				bh->b_end_io = end_buffer_read_sync;
				get_bh(bh);
				submit_bh(op, op_flags, bh);
				continue;
			}
		}
		unlock_buffer(bh);
	}
}
EXPORT_SYMBOL(ll_rw_block);

void write_dirty_buffer(struct buffer_head *bh, int op_flags)
{
	// Waits for the lock, so a buffer dirtied again while being written gets another write.
	// Clearing dirty before submission means a change made during the I/O sets it anew.
	lock_buffer(bh);
	if (!test_clear_buffer_dirty(bh)) {
		unlock_buffer(bh);
		return;
	}
	bh->b_end_io = end_buffer_write_sync;
	get_bh(bh);
	submit_bh(REQ_OP_WRITE, op_flags, bh);
}
EXPORT_SYMBOL(write_dirty_buffer);

// Writes the buffer if dirty and waits for the result. The caller must hold a reference, since bh
// is examined after the completion has dropped its own. A clean buffer returns 0 without I/O.
int __sync_dirty_buffer(struct buffer_head *bh, int op_flags)
{
	WARN_ON(atomic_read(&bh->b_count) < 1);
	lock_buffer(bh);
	if (!test_clear_buffer_dirty(bh)) {
		unlock_buffer(bh);
		return 0;
	}
	// Dirty data with nowhere to go: the caller hears of it rather than losing it quietly.
	if (!buffer_mapped(bh)) {
		unlock_buffer(bh);
		return -EIO;
	}
	get_bh(bh);
	bh->b_end_io = end_buffer_write_sync;
	submit_bh(REQ_OP_WRITE, op_flags, bh);
	wait_on_buffer(bh);
	return buffer_uptodate(bh) ? 0 : -EIO;
}
EXPORT_SYMBOL(__sync_dirty_buffer);

int sync_dirty_buffer(struct buffer_head *bh) { return __sync_dirty_buffer(bh, REQ_SYNC); }
EXPORT_SYMBOL(sync_dirty_buffer);

// Returns 1 with the buffer uptodate and unlocked, or 0 with it locked for the caller to fill. The
// second test is needed because another task may have read it while this one waited for the lock.
int bh_uptodate_or_lock(struct buffer_head *bh)
{
	if (!buffer_uptodate(bh)) {
		lock_buffer(bh);
		if (!buffer_uptodate(bh))
			return 0;
		unlock_buffer(bh);
	}
	return 1;
}
EXPORT_SYMBOL(bh_uptodate_or_lock);

int bh_submit_read(struct buffer_head *bh)
{
	BUG_ON(!buffer_locked(bh));
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return 0;
	}
	get_bh(bh);
	bh->b_end_io = end_buffer_read_sync;
	submit_bh(REQ_OP_READ, 0, bh);
	wait_on_buffer(bh);
	return buffer_uptodate(bh) ? 0 : -EIO;
}
EXPORT_SYMBOL(bh_submit_read);

// Takes over the caller's reference: it is passed back on success and released when the read
// fails.
static struct buffer_head *bread_fill(struct buffer_head *bh)
{
	lock_buffer(bh);
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return bh;
	}
	get_bh(bh);
	bh->b_end_io = end_buffer_read_sync;
	submit_bh(REQ_OP_READ, 0, bh);
	wait_on_buffer(bh);
	if (buffer_uptodate(bh))
		return bh;
	brelse(bh);
	return NULL;
}

struct buffer_head *__bread_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp)
{
	struct buffer_head *bh = __getblk_gfp(bdev, block, size, gfp);
	if (likely(bh) && !buffer_uptodate(bh))
		bh = bread_fill(bh);
	return bh;
}
EXPORT_SYMBOL(__bread_gfp);

void __breadahead_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp)
{
	struct buffer_head *bh = __getblk_gfp(bdev, block, size, gfp);
	if (likely(bh)) {
		// A locked buffer is skipped, and an I/O in flight holds its own reference, so ours can be
		// released straight away.
		ll_rw_block(REQ_OP_READ, REQ_RAHEAD, 1, &bh);
		brelse(bh);
	}
}
EXPORT_SYMBOL(__breadahead_gfp);

void __breadahead(struct block_device *bdev, sector_t block, unsigned size)
{
	__breadahead_gfp(bdev, block, size, __GFP_MOVABLE);
}
EXPORT_SYMBOL(__breadahead);

void buffer_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback)
{
	*dirty = false;
	*writeback = false;
	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return;
	if (PageWriteback(page))
		*writeback = true;
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		if (buffer_locked(bh))
			*writeback = true;
		if (buffer_dirty(bh))
			*dirty = true;
		bh = bh->b_this_page;
	} while (bh != head);
}
EXPORT_SYMBOL(buffer_check_dirty_writeback);

// ---- dirtying and association lists ----

static void __set_page_dirty(struct page *page, struct address_space *mapping, int warn)
{
	unsigned long flags;
	xa_lock_irqsave(&mapping->i_pages, flags);
	// The page may have been truncated before the lock was taken; a page without a mapping must
	// not be accounted or tagged.
	if (page->mapping) {
		WARN_ON_ONCE(warn && !PageUptodate(page));
		account_page_dirtied(page, mapping);
		__xa_set_mark(&mapping->i_pages, page->index, PAGECACHE_TAG_DIRTY);
	}
	xa_unlock_irqrestore(&mapping->i_pages, flags);
}

static dev_t buffer_trace_dev(const struct buffer_head *bh) { return bh->b_bdev ? bh->b_bdev->bd_dev : 0; }

void touch_buffer(struct buffer_head *bh)
{
	trace_block_touch_buffer(buffer_trace_dev(bh), bh->b_blocknr, bh->b_size);
	mark_page_accessed(bh->b_page);
}
EXPORT_SYMBOL(touch_buffer);

void mark_buffer_dirty(struct buffer_head *bh)
{
	WARN_ON_ONCE(!buffer_uptodate(bh));
	trace_block_dirty_buffer(buffer_trace_dev(bh), bh->b_blocknr, bh->b_size);
	// Cheap test first: most buffers being dirtied already are.
	if (buffer_dirty(bh)) {
		// Orders the caller's earlier changes to the buffer before the second look at the bit. If
		// it is still set, a later write will pick up those changes; if a writer cleared it
		// meanwhile, the full path sets it again.
		smp_mb();
		if (buffer_dirty(bh))
			return;
	}
	if (!test_set_buffer_dirty(bh)) {
		struct page *page = bh->b_page;
		struct address_space *mapping = NULL;
		// The page is accounted and the inode marked only by whoever turns the page dirty; further
		// buffers of that page just set their own bit.
		if (!TestSetPageDirty(page)) {
			mapping = page_mapping(page);
			if (mapping)
				__set_page_dirty(page, mapping, 0);
		}
		if (mapping)
			__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	}
}
EXPORT_SYMBOL(mark_buffer_dirty);

void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode)
{
	struct address_space *mapping = inode->i_mapping;
	struct address_space *buffer_mapping = bh->b_page->mapping;

	mark_buffer_dirty(bh);
	// private_data remembers the mapping whose private_lock guards this inode's list, so all
	// buffers on one list must come from the same mapping.
	if (!mapping->private_data) {
		mapping->private_data = buffer_mapping;
	} else {
		BUG_ON(mapping->private_data != buffer_mapping);
	}
	if (!bh->b_assoc_map) {
		spin_lock(&buffer_mapping->private_lock);
		list_move_tail(&bh->b_assoc_buffers, &mapping->private_list);
		bh->b_assoc_map = mapping;
		spin_unlock(&buffer_mapping->private_lock);
	}
}
EXPORT_SYMBOL(mark_buffer_dirty_inode);

int __set_page_dirty_buffers(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	if (unlikely(!mapping))
		return !TestSetPageDirty(page);

	// Holding private_lock from the buffer loop through the page bit stops try_to_free_buffers
	// from detaching clean buffers in between and then cancelling the new dirty state.
	spin_lock(&mapping->private_lock);
	if (page_has_buffers(page)) {
		struct buffer_head *head = page_buffers(page), *bh = head;
		do {
			set_buffer_dirty(bh);
			bh = bh->b_this_page;
		} while (bh != head);
	}
	int newly_dirty = !TestSetPageDirty(page);
	spin_unlock(&mapping->private_lock);
	if (newly_dirty) {
		__set_page_dirty(page, mapping, 1);
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	}
	return newly_dirty;
}
EXPORT_SYMBOL(__set_page_dirty_buffers);

int inode_has_buffers(struct inode *inode) { return !list_empty(&inode->i_data.private_list); }

// Writes and waits in three steps: dirty buffers move to a private list and are submitted, that
// list is waited on, then locked buffers left on the original list are waited for. The lock is
// dropped around each submission and wait because those can sleep. The first -EIO found in either
// wait is returned after everything has been tried.
static int assoc_list_write_wait(spinlock_t *lock, struct list_head *list)
{
	struct buffer_head *bh;
	struct list_head tmp;
	struct address_space *mapping;
	int err = 0, err2;
	struct blk_plug plug;

	INIT_LIST_HEAD(&tmp);
	blk_start_plug(&plug);
	spin_lock(lock);
	while (!list_empty(list)) {
		bh = list_entry(list->next, struct buffer_head, b_assoc_buffers);
		mapping = bh->b_assoc_map;
		bh_assoc_unlink(bh);
		// Unlink before testing: a dirtier sets the bit before it looks at b_assoc_map.
		smp_mb();
		if (buffer_dirty(bh) || buffer_locked(bh)) {
			list_add(&bh->b_assoc_buffers, &tmp);
			// The mapping is put back so that mark_buffer_write_io_error can find it and so that a
			// dirtier does not add the buffer to another list.
			bh->b_assoc_map = mapping;
			if (buffer_dirty(bh)) {
				get_bh(bh);
				spin_unlock(lock);
				write_dirty_buffer(bh, REQ_SYNC);
				brelse(bh);
				spin_lock(lock);
			}
		}
	}
	spin_unlock(lock);
	blk_finish_plug(&plug);
	spin_lock(lock);

	while (!list_empty(&tmp)) {
		bh = list_entry(tmp.prev, struct buffer_head, b_assoc_buffers);
		get_bh(bh);
		mapping = bh->b_assoc_map;
		bh_assoc_unlink(bh);
		smp_mb();
		// Dirtied again after its write was submitted: return it to the inode's list so the next
		// sync finds it.
		if (buffer_dirty(bh)) {
			list_add(&bh->b_assoc_buffers, &mapping->private_list);
			bh->b_assoc_map = mapping;
		}
		spin_unlock(lock);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			err = -EIO;
		brelse(bh);
		spin_lock(lock);
	}
	spin_unlock(lock);

	// What was still in flight when the list was taken.
	err2 = 0;
	spin_lock(lock);
repeat:
	list_for_each_entry_reverse(bh, list, b_assoc_buffers) {
		if (buffer_locked(bh)) {
			get_bh(bh);
			spin_unlock(lock);
			wait_on_buffer(bh);
			if (!buffer_uptodate(bh))
				err2 = -EIO;
			brelse(bh);
			spin_lock(lock);
			// The list may have changed while the lock was dropped, so the walk starts over.
			goto repeat;
		}
	}
	spin_unlock(lock);
	return err ? err : err2;
}

int sync_mapping_buffers(struct address_space *mapping)
{
	struct address_space *buffer_mapping = (struct address_space *)mapping->private_data;
	if (buffer_mapping == NULL || list_empty(&mapping->private_list))
		return 0;
	return assoc_list_write_wait(&buffer_mapping->private_lock, &mapping->private_list);
}
EXPORT_SYMBOL(sync_mapping_buffers);

// Detaches every buffer from the inode, dirty ones included, without writing them.
void invalidate_inode_buffers(struct inode *inode)
{
	if (inode_has_buffers(inode)) {
		struct address_space *mapping = &inode->i_data;
		struct list_head *list = &mapping->private_list;
		struct address_space *buffer_mapping = (struct address_space *)mapping->private_data;
		spin_lock(&buffer_mapping->private_lock);
		while (!list_empty(list))
			bh_assoc_unlink(list_entry(list->next, struct buffer_head, b_assoc_buffers));
		spin_unlock(&buffer_mapping->private_lock);
	}
}
EXPORT_SYMBOL(invalidate_inode_buffers);

// Detaches clean buffers and stops at the first dirty one. Returns 1 when nothing is left on the
// list, 0 when a dirty buffer remains.
int remove_inode_buffers(struct inode *inode)
{
	int ret = 1;
	if (inode_has_buffers(inode)) {
		struct address_space *mapping = &inode->i_data;
		struct list_head *list = &mapping->private_list;
		struct address_space *buffer_mapping = (struct address_space *)mapping->private_data;
		spin_lock(&buffer_mapping->private_lock);
		while (!list_empty(list)) {
			struct buffer_head *bh = list_entry(list->next, struct buffer_head, b_assoc_buffers);
			if (buffer_dirty(bh)) {
				ret = 0;
				break;
			}
			bh_assoc_unlink(bh);
		}
		spin_unlock(&buffer_mapping->private_lock);
	}
	return ret;
}

// ---- releasing a page's buffers ----

static inline int buffer_busy(struct buffer_head *bh)
{
	// Nonzero if anyone holds a reference or the buffer is dirty or locked; the value itself is
	// not a count.
	return atomic_read(&bh->b_count) | (bh->b_state & ((1UL << BH_Dirty) | (1UL << BH_Lock)));
}

static bool page_detach_buffers(struct page *page, struct buffer_head **buffers_to_free)
{
	struct buffer_head *head = page_buffers(page), *bh = head;

	// The whole ring is checked before anything is changed, so a busy buffer leaves the page as it
	// was, apart from emptied cache slots.
	do {
		if (buffer_busy(bh)) {
			// A per-CPU cache slot may be the only other holder: it lets go on request.
			on_each_cpu_cond(bh_in_cpu_cache, bh_evict_from_cpu_cache, bh, true, GFP_ATOMIC);
			if (buffer_busy(bh))
				return false;
		}
		bh = bh->b_this_page;
	} while (bh != head);

	do {
		struct buffer_head *next = bh->b_this_page;
		if (bh->b_assoc_map)
			bh_assoc_unlink(bh);
		bh = next;
	} while (bh != head);
	*buffers_to_free = head;
	ClearPagePrivate(page);
	set_page_private(page, 0);
	put_page(page);
	return true;
}

// The page must be locked. Returns nonzero once the buffers are gone; a page under writeback or
// with a busy buffer keeps them and gives 0.
int try_to_free_buffers(struct page *page)
{
	struct address_space *const mapping = page->mapping;
	struct buffer_head *buffers_to_free = NULL;
	bool ret;

	BUG_ON(!PageLocked(page));
	if (PageWriteback(page))
		return 0;
	if (mapping == NULL) {
		ret = page_detach_buffers(page, &buffers_to_free);
		goto out;
	}
	spin_lock(&mapping->private_lock);
	ret = page_detach_buffers(page, &buffers_to_free);
	// Every buffer was clean: the page's own dirty state has nothing behind it any more.
	if (ret)
		cancel_dirty_page(page);
	spin_unlock(&mapping->private_lock);
out:
	// The ring is no longer reachable from the page, so it can be freed outside the lock. The next
	// pointer is read before each free.
	if (buffers_to_free) {
		struct buffer_head *bh = buffers_to_free;
		do {
			struct buffer_head *next = bh->b_this_page;
			free_buffer_head(bh);
			bh = next;
		} while (bh != buffers_to_free);
	}
	return ret;
}
EXPORT_SYMBOL(try_to_free_buffers);

static void bh_discard(struct buffer_head *bh)
{
	// Taking the lock waits out I/O in flight before the mapping is forgotten.
	lock_buffer(bh);
	clear_buffer_dirty(bh);
	bh->b_bdev = NULL;
	bh->b_state &= ~((1UL << BH_Mapped) | (1UL << BH_Req) | (1UL << BH_New) | (1UL << BH_Delay) |
			 (1UL << BH_Unwritten));
	unlock_buffer(bh);
}

// Discards buffers lying wholly inside the range. With 1024-byte buffers, offset 512 and length
// 2560, stop is 3072: the buffer at 0 is kept as it starts too early, those at 1024 and 2048 go,
// and the one at 3072 ends the walk.
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
	unsigned int curr_off = 0;
	unsigned int stop = length + offset;

	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return;
	BUG_ON(stop > PAGE_SIZE || stop < length);

	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		unsigned int next_off = curr_off + (unsigned)bh->b_size;
		struct buffer_head *next = bh->b_this_page;
		if (next_off > stop)
			return;
		if (offset <= curr_off)
			bh_discard(bh);
		curr_off = next_off;
		bh = next;
	} while (bh != head);

	// Releasing the buffers is attempted only when the whole page is invalidated, and a refusal is
	// accepted: the buffers then stay attached.
	if (length == PAGE_SIZE)
		try_to_release_page(page, 0);
}
EXPORT_SYMBOL(block_invalidatepage);

// Drops stale dirty state that the device's own page cache holds for a block range, so an old copy
// is not written over new data. With 4 blocks per page, block 6 and len 4 give end 10 and visit
// pages 1 and 2.
void clean_bdev_aliases(struct block_device *bdev, sector_t block, sector_t len)
{
	struct inode *bd_inode = bdev->bd_inode;
	struct address_space *bd_mapping = bd_inode->i_mapping;
	unsigned shift = PAGE_SHIFT - bd_inode->i_blkbits;
	sector_t end = block + len;

	for (pgoff_t index = (pgoff_t)(block >> shift); ((sector_t)index << shift) < end; index++) {
		struct page *page = find_get_page(bd_mapping, index);
		if (!page)
			continue;
		if (!page_has_buffers(page)) {
			put_page(page);
			continue;
		}
		lock_page(page);
		// Checked again because the buffers may have been freed before the page lock was obtained.
		if (page_has_buffers(page)) {
			struct buffer_head *head = page_buffers(page), *bh = head;
			do {
				if (buffer_mapped(bh) && bh->b_blocknr >= block && bh->b_blocknr < end) {
					// Clear dirty first, then wait: no new write starts from the old state, and
					// one already running finishes before the caller reuses the block.
					clear_buffer_dirty(bh);
					wait_on_buffer(bh);
					clear_buffer_req(bh);
				}
				bh = bh->b_this_page;
			} while (bh != head);
		}
		unlock_page(page);
		put_page(page);
	}
}
EXPORT_SYMBOL(clean_bdev_aliases);

void emergency_thaw_bdev(struct super_block *sb)
{
	// A device can be frozen more than once, so thawing repeats until thaw_bdev reports an error.
	while (sb->s_bdev && !thaw_bdev(sb->s_bdev, sb))
		printk(KERN_WARNING "Emergency Thaw on %pg\n", sb->s_bdev);
}

// ---- start-up ----

void buffer_init(void)
{
	bh_cachep = kmem_cache_create("buffer_head", sizeof(struct buffer_head), 0,
				      SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, NULL);
	// At most a tenth of the memory that buffers may use goes to buffer heads.
	unsigned long nrpages = (nr_free_buffer_pages() * 10) / 100;
	// For example, 100000 usable pages leave 10000 for buffer heads; if one took 100 bytes, 40
	// would fit in a 4096-byte page and the limit would be 400000.
	unsigned long max_buffer_heads = nrpages * (PAGE_SIZE / sizeof(struct buffer_head));
	bh_count_limit = max_buffer_heads;
	int ret = cpuhp_setup_state_nocalls(CPUHP_FS_BUFF_DEAD, "fs/buffer:dead", NULL, cpu_bh_cache_cpu_dead);
	WARN_ON(ret < 0);
}

// ---- the obsolete bdflush call ----

SYSCALL_DEFINE2(bdflush, int, func, long, data)
{
	static int msg_count;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// The counter is shared by all callers, so the notice appears for the first five calls since
	// boot.
	if (msg_count < 5) {
		msg_count++;
		printk(KERN_INFO "warning: process `%s' used the obsolete bdflush system call\n", current->comm);
		printk(KERN_INFO "Fix your initscripts?\n");
	}
	// Function 1 ends the calling process; any other value does nothing and returns success.
	if (func == 1)
		do_exit(0);
	return 0;
}
