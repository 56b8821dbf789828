// zram: block devices "zram%d" whose pages live compressed in RAM. A page written is kept
// as its one repeated 64-bit word when it is one, else compressed into the zsmalloc pool,
// or stored whole when compression saves too little. Bios are served directly by the
// make-request function; swap also comes page by page through rw_page and tells the device
// when a slot is free. Devices are sized and tuned through their sysfs files before use,
// and the class "zram-control" adds and removes them.
#define pr_fmt(fmt) "zram: " fmt

#include "zram_drv.h"

#include <asm/cacheflush.h>
#include <ombri/backing-dev.h>
#include <ombri/bio.h>
#include <ombri/bitops.h>
#include <ombri/blkdev.h>
#include <ombri/bug.h>
#include <ombri/cmdline.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/device.h>
#include <ombri/device/class.h>
#include <ombri/err.h>
#include <ombri/genhd.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kstrtox.h>
#include <ombri/moduleparam.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <ombri/vmalloc.h>
#include <ombri/zsmalloc.h>

#undef MODULE_PARAM_PREFIX
// The parameter is therefore given as zram.num_devices on the command line, whatever this source
// file is called.
#define MODULE_PARAM_PREFIX "zram."

#define SECTOR_SHIFT 9
// With 4096-byte pages the shift is 12 - 9 = 3, so a page is 8 sectors and sector 24 belongs to
// slot 3.
#define SECTORS_PER_PAGE_SHIFT (PAGE_SHIFT - SECTOR_SHIFT)
#define SECTORS_PER_PAGE (1 << SECTORS_PER_PAGE_SHIFT)
#define ZRAM_LOGICAL_BLOCK_SHIFT 12
#define ZRAM_LOGICAL_BLOCK_SIZE (1 << ZRAM_LOGICAL_BLOCK_SHIFT)
// 4096 >> 9 gives 8 sectors. On a kernel with larger pages a logical block is only part of a slot,
// which is why the offset inside the page is carried through the I/O path.
#define ZRAM_SECTOR_PER_LOGICAL_BLOCK (1 << (ZRAM_LOGICAL_BLOCK_SHIFT - SECTOR_SHIFT))

// zram_init() counts this down to zero as it adds devices, so a value of 4 makes zram0 to zram3.
// Zero makes none, and devices can still be added through hot_add.
unsigned int num_devices = 1;
// Read once at start-up, never shown: the count it leaves behind is meaningless.
module_param(num_devices, uint, 0);

// Maps a device number to its struct zram. Lookups, additions and removals made through the
// control class hold zram_index_lock, as does each zram_add() call at start-up.
DEFINE_IDR(zram_index);
DEFINE_MUTEX(zram_index_lock);
// Set by zram_init() before the first zram_add(), which copies it into each disk.
int zram_major;
// Taken from the first pool made: a compressed page at least this long would sit in a
// size class of its own, so it is stored whole instead.
static size_t huge_class_size;

namespace {

struct zram *dev_to_zram(struct device *dev) { return (struct zram *)dev_to_disk(dev)->private_data; }

// The slot lock: a bit of the slot's flags, held with preemption off.
void zram_slot_lock(struct zram *zram, u32 index)
{
	// Preemption goes off before the bit is taken: a holder that was scheduled away would leave
	// the other CPUs spinning in this loop. Nothing done under the lock may sleep.
	preempt_disable();
	while (test_and_set_bit(ZRAM_LOCK, &zram->table[index].flags))
		cpu_relax();
}
bool zram_slot_trylock(struct zram *zram, u32 index)
{
	preempt_disable();
	if (!test_and_set_bit(ZRAM_LOCK, &zram->table[index].flags))
		return true;
	// Only a failed attempt turns preemption back on here. After a success it stays off until
	// zram_slot_unlock().
	preempt_enable();
	return false;
}
void zram_slot_unlock(struct zram *zram, u32 index)
{
	// clear_bit() gives no ordering by itself. The barrier makes the changes to the slot visible
	// before the lock bit is seen clear, so the next holder can't read a half-updated entry.
	smp_mb__before_atomic();
	clear_bit(ZRAM_LOCK, &zram->table[index].flags);
	preempt_enable();
}

// A nonzero disksize is the one sign that the table, the pool and the compression backend exist.
// Callers that go on to use those hold init_lock across both steps.
bool init_done(struct zram *zram) { return zram->disksize; }

unsigned long zram_get_handle(struct zram *zram, u32 index) { return zram->table[index].handle; }
void zram_set_handle(struct zram *zram, u32 index, unsigned long handle) { zram->table[index].handle = handle; }
bool zram_test_flag(struct zram *zram, u32 index, enum zram_pageflags flag)
{
	return zram->table[index].flags & (1UL << flag);
}
// This and zram_clear_flag() are plain read-modify-write steps on the word that also holds the
// lock bit, so the caller must hold the slot lock or have the device to itself; otherwise a
// neighbouring flag or the size could be lost.
void zram_set_flag(struct zram *zram, u32 index, enum zram_pageflags flag)
{
	zram->table[index].flags |= (1UL << flag);
}
void zram_clear_flag(struct zram *zram, u32 index, enum zram_pageflags flag)
{
	zram->table[index].flags &= ~(1UL << flag);
}
void zram_set_element(struct zram *zram, u32 index, unsigned long element) { zram->table[index].element = element; }
unsigned long zram_get_element(struct zram *zram, u32 index) { return zram->table[index].element; }
// The flags word is shared: the bits below ZRAM_FLAG_SHIFT hold the stored length in bytes and the
// bits from there up hold the flags, the slot lock among them.
size_t zram_get_obj_size(struct zram *zram, u32 index)
{
	return zram->table[index].flags & ((1UL << ZRAM_FLAG_SHIFT) - 1);
}
void zram_set_obj_size(struct zram *zram, u32 index, size_t size)
{
	// Shifting down and up again drops the old size and keeps the flags. The new size must be
	// below 1 << ZRAM_FLAG_SHIFT, or it would spill into the flag bits.
	unsigned long flags = zram->table[index].flags >> ZRAM_FLAG_SHIFT;
	zram->table[index].flags = (flags << ZRAM_FLAG_SHIFT) | size;
}
// A same-filled page has a stored size of zero, so the size alone would make it look empty; the
// flags have to be asked as well.
bool zram_allocated(struct zram *zram, u32 index)
{
	return zram_get_obj_size(zram, index) || zram_test_flag(zram, index, ZRAM_SAME) ||
	       zram_test_flag(zram, index, ZRAM_WB);
}

// Partial means shorter than a kernel page, not than a logical block: a bio may bring one
// 4096-byte block as two segments of 2048 bytes, and each of them is partial.
bool is_partial_io(const struct bio_vec *bvec) { return bvec->bv_len != PAGE_SIZE; }

// Whether the request lies within the device and on its 4096-byte blocks.
bool valid_io_request(struct zram *zram, sector_t start, unsigned int size)
{
	if (unlikely(start & (ZRAM_SECTOR_PER_LOGICAL_BLOCK - 1)))
		return false;
	if (unlikely(size & (ZRAM_LOGICAL_BLOCK_SIZE - 1)))
		return false;
	// On a device of 8192 bytes the bound is 16 sectors. A 4096-byte request at sector 8 ends at
	// 16 and passes; one at sector 16 starts at the bound and is refused. A size of zero gives end
	// equal to start and is refused, and so is everything on an unsized device, whose bound is 0.
	u64 end = start + (size >> SECTOR_SHIFT);
	u64 bound = zram->disksize >> SECTOR_SHIFT;
	// An end that wraps, a start at or past the end, or an end past it.
	if (unlikely(start >= end || start >= bound || end > bound))
		return false;
	return true;
}

void update_used_max(struct zram *zram, unsigned long pages)
{
	// Raises the peak without a lock. A failed exchange loads the current value into old_max, so
	// the loop compares again and ends as soon as another CPU has recorded a peak at least as
	// high.
	long old_max = atomic_long_read(&zram->stats.max_used_pages);
	do {
		if ((unsigned long)old_max >= pages)
			return;
	} while (!atomic_long_try_cmpxchg(&zram->stats.max_used_pages, &old_max, (long)pages));
}

// Compares each 64-bit word with the first and gives up at the first difference, so ordinary data
// costs little. A page of one repeated byte qualifies too; a pattern that repeats every 16 bytes
// with two different halves does not. element is written only on success.
bool page_same_filled(void *ptr, unsigned long *element)
{
	u64 *page = (u64 *)ptr;
	for (unsigned int pos = 1; pos < PAGE_SIZE / sizeof(*page); pos++)
		if (page[pos] != page[0])
			return false;
	*element = (unsigned long)page[0];
	return true;
}

void zram_fill_page(void *ptr, unsigned long len, unsigned long value)
{
	// Works in whole 8-byte words, so len must be a multiple of 8 or the tail stays unfilled.
	u64 *page = (u64 *)ptr;
	for (unsigned long i = 0; i < len / sizeof(*page); i++)
		page[i] = value;
}

// Frees what slot index holds. The caller holds the slot lock or has the device quiet.
void zram_free_page(struct zram *zram, size_t index)
{
	// Whatever is stored next in the slot, or its being empty, starts without the idle mark.
	zram_clear_flag(zram, (u32)index, ZRAM_IDLE);
	if (zram_test_flag(zram, (u32)index, ZRAM_HUGE)) {
		zram_clear_flag(zram, (u32)index, ZRAM_HUGE);
		atomic64_dec(&zram->stats.huge_pages);
	}
	// A same-filled slot owns no pool object: its word must not reach zs_free() as if it were a
	// handle.
	if (zram_test_flag(zram, (u32)index, ZRAM_SAME)) {
		zram_clear_flag(zram, (u32)index, ZRAM_SAME);
		atomic64_dec(&zram->stats.same_pages);
		goto out;
	}
	{
		unsigned long handle = zram_get_handle(zram, (u32)index);
		// An empty slot is left alone and no counter moves, so discarding a page twice, or walking
		// a table in which nothing was ever written, is harmless.
		if (!handle)
			return;
		zs_free(zram->mem_pool, handle);
		// The length is read before it is cleared below, so that exactly what the write added to
		// compr_data_size is taken off again.
		atomic64_sub((s64)zram_get_obj_size(zram, (u32)index), &zram->stats.compr_data_size);
	}
out:
	atomic64_dec(&zram->stats.pages_stored);
	zram_set_handle(zram, (u32)index, 0);
	zram_set_obj_size(zram, (u32)index, 0);
	// The size and every content flag must be gone by now; only the lock and a writeback in
	// progress may outlive the contents.
	WARN_ON_ONCE(zram->table[index].flags & ~((1UL << ZRAM_LOCK) | (1UL << ZRAM_UNDER_WB)));
}

// Reads slot index as a whole page into page.
int __zram_bvec_read(struct zram *zram, struct page *page, u32 index)
{
	// The lock is held until the data is copied or decompressed, so a concurrent write or discard
	// can't free the object while it is being read.
	zram_slot_lock(zram, index);
	unsigned long handle = zram_get_handle(zram, index);
	// A slot never written, or freed by a discard, has no handle and reads as zeros. The same fill
	// serves pages kept as their repeated word.
	if (!handle || zram_test_flag(zram, index, ZRAM_SAME)) {
		unsigned long value = handle ? zram_get_element(zram, index) : 0;
		zram_fill_page(page_address(page), PAGE_SIZE, value);
		zram_slot_unlock(zram, index);
		return 0;
	}
	size_t size = zram_get_obj_size(zram, index);
	void *src = zs_map_object(zram->mem_pool, handle, ZS_MM_RO);
	int ret = 0;
	// A stored length of exactly one page marks data kept uncompressed. __zram_bvec_write() keeps
	// to this by raising any length at or above huge_class_size to PAGE_SIZE.
	if (size == PAGE_SIZE) {
		memcpy(page_address(page), src, PAGE_SIZE);
	} else {
		struct zcomp_strm *zstrm = zcomp_stream_get(zram->comp);
		ret = zcomp_decompress(zstrm, src, (unsigned int)size, page_address(page));
		zcomp_stream_put(zram->comp);
	}
	zs_unmap_object(zram->mem_pool, handle);
	zram_slot_unlock(zram, index);
	if (unlikely(ret))
		pr_err("Decompression failed! err=%d, page=%u\n", ret, index);
	return ret;
}

// A piece shorter than a page is served through a whole page of the slot: read it whole
// and copy the piece out.
int zram_bvec_read(struct zram *zram, struct bio_vec *bvec, u32 index, int offset)
{
	struct page *page = bvec->bv_page;
	if (is_partial_io(bvec)) {
		// GFP_NOIO, because this runs while serving I/O: reclaim that started I/O of its own could
		// come back to this very device when it is used for swap.
		page = alloc_page(GFP_NOIO);
		if (!page)
			return -ENOMEM;
	}
	int ret = __zram_bvec_read(zram, page, index);
	// Two offsets are in play: bv_offset is the place in the caller's page and offset the place in
	// the slot. On failure the caller's page is not touched.
	if (likely(!ret) && is_partial_io(bvec)) {
		memcpy((char *)page_address(bvec->bv_page) + bvec->bv_offset, (char *)page_address(page) + offset,
		       bvec->bv_len);
	}
	if (is_partial_io(bvec))
		__free_page(page);
	return ret;
}

// Stores the whole page in slot index.
int __zram_bvec_write(struct zram *zram, struct page *page, u32 index)
{
	unsigned long handle = 0;
	unsigned int comp_len = 0;
	void *src, *dst;
	struct zcomp_strm *zstrm;
	unsigned long element = 0;
	enum zram_pageflags flags = (enum zram_pageflags)0;
	int ret = 0;

	void *mem = page_address(page);
	// This path takes neither a stream nor pool memory. comp_len and handle stay 0, so the code
	// after out: sees neither a huge page nor an object to attach.
	if (page_same_filled(mem, &element)) {
		flags = ZRAM_SAME;
		atomic64_inc(&zram->stats.same_pages);
		goto out;
	}

compress_again:
	zstrm = zcomp_stream_get(zram->comp);
	src = page_address(page);
	ret = zcomp_compress(zstrm, src, &comp_len);
	if (unlikely(ret)) {
		zcomp_stream_put(zram->comp);
		pr_err("Compression failed! err=%d\n", ret);
		// handle is nonzero here only on the second pass, after the waiting allocation. The object
		// isn't in the slot yet, so this function still owns it and must free it.
		if (handle)
			zs_free(zram->mem_pool, handle);
		return ret;
	}
	// Output may run past a page: with 4096-byte pages, 4100 bytes becomes 4096 and the original
	// page is stored in place of the compressor's output.
	if (comp_len >= huge_class_size)
		comp_len = PAGE_SIZE;
	// First without sleeping, since the stream is held with preemption off; when the pool
	// needs more, the stream is given back (its output lost), the allocation may wait, and
	// the page is compressed again into the object it gave.
	if (!handle)
		handle = zs_malloc(zram->mem_pool, comp_len,
				   __GFP_KSWAPD_RECLAIM | __GFP_NOWARN | __GFP_HIGHMEM | __GFP_MOVABLE | __GFP_CMA);
	if (!handle) {
		zcomp_stream_put(zram->comp);
		atomic64_inc(&zram->stats.writestall);
		// The object is sized by the length from the first pass, so the second pass must give the
		// same length; that rests on the page staying unchanged between the two.
		handle = zs_malloc(zram->mem_pool, comp_len, GFP_NOIO | __GFP_HIGHMEM | __GFP_MOVABLE | __GFP_CMA);
		if (handle)
			goto compress_again;
		return -ENOMEM;
	}

	{
		// The limit is checked once the object exists, so the total already includes it. With a
		// limit of 256 pages, a total of 256 is accepted and 257 frees the object and fails the
		// write. A limit of 0 means none. The peak is recorded even for a write refused here.
		unsigned long alloced_pages = zs_get_total_pages(zram->mem_pool);
		update_used_max(zram, alloced_pages);
		if (zram->limit_pages && alloced_pages > zram->limit_pages) {
			zcomp_stream_put(zram->comp);
			zs_free(zram->mem_pool, handle);
			return -ENOMEM;
		}
	}

	dst = zs_map_object(zram->mem_pool, handle, ZS_MM_WO);
	src = zstrm->buffer;
	if (comp_len == PAGE_SIZE)
		src = page_address(page);
	// The copy must come before the stream is given back: zstrm->buffer belongs to this CPU, and
	// the next user of the stream overwrites it.
	memcpy(dst, src, comp_len);
	zcomp_stream_put(zram->comp);
	zs_unmap_object(zram->mem_pool, handle);
	atomic64_add(comp_len, &zram->stats.compr_data_size);
out:
	// The old contents go only now: a failed write leaves the slot as it was.
	zram_slot_lock(zram, index);
	zram_free_page(zram, index);
	// The huge count is raised only after zram_free_page() has dropped the old contents' share, so
	// replacing one huge page with another leaves the count unchanged.
	if (comp_len == PAGE_SIZE) {
		zram_set_flag(zram, index, ZRAM_HUGE);
		atomic64_inc(&zram->stats.huge_pages);
	}
	// flags is either 0 or ZRAM_SAME. A same-filled page records its word and keeps size 0; any
	// other gets the handle, and from here the slot owns the object.
	if (flags) {
		zram_set_flag(zram, index, flags);
		zram_set_element(zram, index, element);
	} else {
		zram_set_handle(zram, index, handle);
		zram_set_obj_size(zram, index, comp_len);
	}
	zram_slot_unlock(zram, index);
	atomic64_inc(&zram->stats.pages_stored);
	return ret;
}

// A piece shorter than a page changes part of the slot: the slot is read whole, the piece
// copied in, and the page written back.
int zram_bvec_write(struct zram *zram, struct bio_vec *bvec, u32 index, int offset)
{
	struct page *page = bvec->bv_page;
	struct page *bounce = nullptr;
	// A 512-byte piece at offset 1024 replaces bytes 1024 to 1535 of the bounce page, and the
	// other bytes are written back as they were read. The slot lock is not held between the read
	// and the write, so two partial writes to one slot are not merged with each other here.
	if (is_partial_io(bvec)) {
		bounce = alloc_page(GFP_NOIO);
		if (!bounce)
			return -ENOMEM;
		int ret = __zram_bvec_read(zram, bounce, index);
		if (ret) {
			__free_page(bounce);
			return ret;
		}
		memcpy((char *)page_address(bounce) + offset, (char *)page_address(bvec->bv_page) + bvec->bv_offset,
		       bvec->bv_len);
		page = bounce;
	}
	int ret = __zram_bvec_write(zram, page, index);
	if (bounce)
		__free_page(bounce);
	return ret;
}

int zram_bvec_rw(struct zram *zram, struct bio_vec *bvec, u32 index, int offset, unsigned int op)
{
	struct request_queue *q = zram->disk->queue;
	unsigned long start_time = jiffies;
	int ret;
	generic_start_io_acct(q, (int)op, bvec->bv_len >> SECTOR_SHIFT, &zram->disk->part0);
	if (!op_is_write(op)) {
		atomic64_inc(&zram->stats.num_reads);
		ret = zram_bvec_read(zram, bvec, index, offset);
		// The CPU has just filled the page through its kernel address; on machines whose data
		// cache can alias, user mappings of the page would otherwise see old contents.
		flush_dcache_page(bvec->bv_page);
	} else {
		atomic64_inc(&zram->stats.num_writes);
		ret = zram_bvec_write(zram, bvec, index, offset);
	}
	generic_end_io_acct(q, (int)op, &zram->disk->part0, start_time);
	// Any access, even a failed one, ends the slot's idle state, so a slot stays idle only while
	// it is left alone after idle_store() marked it.
	zram_slot_lock(zram, index);
	zram_clear_flag(zram, index, ZRAM_IDLE);
	zram_slot_unlock(zram, index);
	if (unlikely(ret < 0)) {
		if (!op_is_write(op))
			atomic64_inc(&zram->stats.failed_reads);
		else
			atomic64_inc(&zram->stats.failed_writes);
	}
	return ret;
}

void __zram_make_request(struct zram *zram, struct bio *bio)
{
	u32 index = (u32)(bio->bi_iter.bi_sector >> SECTORS_PER_PAGE_SHIFT);
	// With 4096-byte pages a request that passed valid_io_request() starts on a slot, so this is
	// 0. It can be nonzero at the start only where pages are larger than the logical block.
	int offset = (int)((bio->bi_iter.bi_sector & (SECTORS_PER_PAGE - 1)) << SECTOR_SHIFT);
	switch (bio_op(bio)) {
	// A freed slot reads back as zeros, so for whole pages write-zeroes can take the same path as
	// discard.
	case REQ_OP_DISCARD:
	case REQ_OP_WRITE_ZEROES:
		zram_bio_discard(zram, index, offset, bio);
		bio_endio(bio);
		return;
	default:
		break;
	}
	struct bio_vec bvec;
	struct bvec_iter iter;
	bio_for_each_segment(bvec, bio, iter) {
		struct bio_vec bv = bvec;
		unsigned int unwritten = bvec.bv_len;
		do {
			// Cuts each segment at slot boundaries. For a bio at sector 8 with segments of 1024
			// and 3072 bytes, the first goes to slot 1 at offset 0 and the second to slot 1 at
			// offset 1024; that brings offset to 4096, so it wraps to 0 and index moves to 2.
			bv.bv_len = min_t(unsigned int, PAGE_SIZE - (unsigned int)offset, unwritten);
			if (zram_bvec_rw(zram, &bv, index, offset, bio_op(bio)) < 0) {
				// The first failure ends the whole bio. Pieces already written stay written.
				bio_io_error(bio);
				return;
			}
			bv.bv_offset += bv.bv_len;
			unwritten -= bv.bv_len;
			offset += (int)bv.bv_len;
			if (offset >= (int)PAGE_SIZE) {
				offset -= (int)PAGE_SIZE;
				index++;
			}
		} while (unwritten);
	}
	bio_endio(bio);
}

void zram_meta_free(struct zram *zram, u64 disksize)
{
	// The size is a parameter because zram->disksize can't be used: a reset has already zeroed it,
	// and a failed disksize_store() has not set it yet.
	size_t num_pages = (size_t)(disksize >> PAGE_SHIFT);
	for (size_t index = 0; index < num_pages; index++)
		zram_free_page(zram, index);
	zs_destroy_pool(zram->mem_pool);
	vfree(zram->table);
	zram->table = nullptr;
	zram->mem_pool = nullptr;
}

bool zram_meta_alloc(struct zram *zram, u64 disksize)
{
	size_t num_pages = (size_t)(disksize >> PAGE_SHIFT);
	// Zeroed memory is what makes every slot start out empty: no handle, no flags, no size and the
	// lock free. A disksize of 8192 gives two entries.
	zram->table = (struct zram_table_entry *)vzalloc(num_pages * sizeof(*zram->table));
	if (!zram->table)
		return false;
	zram->mem_pool = zs_create_pool(zram->disk->disk_name);
	if (!zram->mem_pool) {
		vfree(zram->table);
		zram->table = nullptr;
		return false;
	}
	if (!huge_class_size)
		huge_class_size = zs_huge_class_size(zram->mem_pool);
	return true;
}

void zram_clear_disk_stats(struct gendisk *disk)
{
	unsigned int cpu;
	// Possible CPUs rather than online ones, since a CPU that has gone offline may have left
	// counts behind.
	for_each_possible_cpu(cpu)
		memset(per_cpu_ptr(disk->part0.dkstats, cpu), 0, sizeof(struct disk_stats));
}

void zram_reset_device(struct zram *zram)
{
	down_write(&zram->init_lock);
	// The memory limit is dropped even when the device was never sized.
	zram->limit_pages = 0;
	if (!init_done(zram)) {
		up_write(&zram->init_lock);
		return;
	}
	struct zcomp *comp = zram->comp;
	u64 disksize = zram->disksize;
	// Zeroing disksize makes init_done() false and valid_io_request() refuse everything, so the
	// old size and backend are saved first for the freeing below.
	zram->disksize = 0;
	set_capacity(zram->disk, 0);
	zram_clear_disk_stats(zram->disk);
	up_write(&zram->init_lock);
	// Nobody has the device open and no I/O is left: the slots are freed without their locks.
	zram_meta_free(zram, disksize);
	memset(&zram->stats, 0, sizeof(zram->stats));
	zcomp_destroy(comp);
}

// The device's whole block device with bd_mutex held and claim set, or an error when it is
// open or already claimed.
int zram_claim(struct zram *zram, struct block_device **out)
{
	struct block_device *bdev = bdget_disk(zram->disk, 0);
	if (!bdev)
		return -ENOMEM;
	mutex_lock(&bdev->bd_mutex);
	// bd_mutex covers the test and the setting of claim together, and zram_open() runs under the
	// same mutex, so an open can't slip in between.
	if (bdev->bd_openers || zram->claim) {
		mutex_unlock(&bdev->bd_mutex);
		bdput(bdev);
		return -EBUSY;
	}
	// From here the flag, not the mutex, keeps openers away: the mutex is released before
	// returning. The caller gets the reference on the block device and must drop it with bdput().
	zram->claim = true;
	mutex_unlock(&bdev->bd_mutex);
	*out = bdev;
	return 0;
}

// ---- The device's sysfs files.

ssize_t disksize_show(struct device *dev, struct device_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%llu\n", (unsigned long long)dev_to_zram(dev)->disksize);
}

ssize_t disksize_store(struct device *dev, struct device_attribute *, const char *buf, size_t len)
{
	struct zram *zram = dev_to_zram(dev);
	// memparse() takes size suffixes, so "64K" is 65536 bytes, or 16 slots of 4096. Text with no
	// leading number gives 0 and is refused.
	u64 disksize = memparse(buf, nullptr);
	if (!disksize)
		return -EINVAL;
	down_write(&zram->init_lock);
	if (init_done(zram)) {
		pr_info("Cannot change disksize for initialized device\n");
		up_write(&zram->init_lock);
		return -EBUSY;
	}
	// Rounds up so that the last slot is whole: 4097 becomes 8192.
	disksize = PAGE_ALIGN(disksize);
	if (!zram_meta_alloc(zram, disksize)) {
		up_write(&zram->init_lock);
		return -ENOMEM;
	}
	struct zcomp *comp = zcomp_create(zram->compressor);
	if (IS_ERR(comp)) {
		pr_err("Cannot initialise %s compressing backend\n", zram->compressor);
		// Nothing is stored yet, so this only walks empty slots and then frees the pool and the
		// table, leaving the device unsized and ready for another attempt.
		zram_meta_free(zram, disksize);
		up_write(&zram->init_lock);
		return PTR_ERR(comp);
	}
	// comp is set before disksize, because a nonzero disksize tells the rest of the driver that
	// the backend is there.
	zram->comp = comp;
	zram->disksize = disksize;
	set_capacity(zram->disk, zram->disksize >> SECTOR_SHIFT);
	revalidate_disk(zram->disk);
	up_write(&zram->init_lock);
	return (ssize_t)len;
}

ssize_t initstate_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct zram *zram = dev_to_zram(dev);
	down_read(&zram->init_lock);
	u32 val = init_done(zram);
	up_read(&zram->init_lock);
	return scnprintf(buf, PAGE_SIZE, "%u\n", val);
}

ssize_t reset_store(struct device *dev, struct device_attribute *, const char *buf, size_t len)
{
	struct zram *zram = dev_to_zram(dev);
	u16 do_reset;
	int ret = kstrtou16(buf, 10, &do_reset);
	if (ret)
		return ret;
	if (!do_reset)
		return -EINVAL;
	struct block_device *bdev;
	ret = zram_claim(zram, &bdev);
	if (ret)
		return ret;
	// Whatever the page cache still holds for the device goes first.
	fsync_bdev(bdev);
	// The claim stays set through the flush, the reset and the revalidation, so nobody can open
	// the device halfway.
	zram_reset_device(zram);
	revalidate_disk(zram->disk);
	mutex_lock(&bdev->bd_mutex);
	zram->claim = false;
	mutex_unlock(&bdev->bd_mutex);
	bdput(bdev);
	return (ssize_t)len;
}

ssize_t compact_store(struct device *dev, struct device_attribute *, const char *, size_t len)
{
	struct zram *zram = dev_to_zram(dev);
	// The read side is enough: it keeps a reset or a sizing from changing the pool underneath,
	// while other readers go on.
	down_read(&zram->init_lock);
	if (!init_done(zram)) {
		up_read(&zram->init_lock);
		return -EINVAL;
	}
	zs_compact(zram->mem_pool);
	up_read(&zram->init_lock);
	return (ssize_t)len;
}

ssize_t mem_limit_store(struct device *dev, struct device_attribute *, const char *buf, size_t len)
{
	struct zram *zram = dev_to_zram(dev);
	char *tmp;
	u64 limit = memparse(buf, &tmp);
	// Refuses text without a number, yet lets "0" through, which removes the limit.
	if (buf == tmp)
		return -EINVAL;
	down_write(&zram->init_lock);
	// Rounded up to whole pages, so 4097 bytes allows two. It may be set before the device is
	// sized, and a reset clears it.
	zram->limit_pages = (unsigned long)(PAGE_ALIGN(limit) >> PAGE_SHIFT);
	up_write(&zram->init_lock);
	return (ssize_t)len;
}

ssize_t mem_used_max_store(struct device *dev, struct device_attribute *, const char *buf, size_t len)
{
	struct zram *zram = dev_to_zram(dev);
	unsigned long val;
	int err = kstrtoul(buf, 10, &val);
	if (err || val != 0)
		return -EINVAL;
	down_read(&zram->init_lock);
	// Only "0" is accepted, and it moves the peak to the pool's present size rather than to zero,
	// so the peak is never shown below what is in use at that moment.
	if (init_done(zram))
		atomic_long_set(&zram->stats.max_used_pages, (long)zs_get_total_pages(zram->mem_pool));
	up_read(&zram->init_lock);
	return (ssize_t)len;
}

ssize_t idle_store(struct device *dev, struct device_attribute *, const char *buf, size_t len)
{
	struct zram *zram = dev_to_zram(dev);
	if (!sysfs_streq(buf, "all"))
		return -EINVAL;
	down_read(&zram->init_lock);
	if (!init_done(zram)) {
		up_read(&zram->init_lock);
		return -EINVAL;
	}
	unsigned long nr_pages = (unsigned long)(zram->disksize >> PAGE_SHIFT);
	for (unsigned long index = 0; index < nr_pages; index++) {
		// Slots are locked one at a time, so I/O goes on during the walk. Empty slots are passed
		// over, as they hold nothing that could be idle.
		zram_slot_lock(zram, (u32)index);
		if (zram_allocated(zram, (u32)index) && !zram_test_flag(zram, (u32)index, ZRAM_UNDER_WB))
			zram_set_flag(zram, (u32)index, ZRAM_IDLE);
		zram_slot_unlock(zram, (u32)index);
	}
	up_read(&zram->init_lock);
	return (ssize_t)len;
}

ssize_t max_comp_streams_show(struct device *, struct device_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", num_online_cpus());
}

// Kept for the tools that still set it: every CPU has its own stream anyway.
ssize_t max_comp_streams_store(struct device *, struct device_attribute *, const char *, size_t len)
{
	return (ssize_t)len;
}

ssize_t comp_algorithm_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct zram *zram = dev_to_zram(dev);
	down_read(&zram->init_lock);
	ssize_t sz = zcomp_available_show(zram->compressor, buf);
	up_read(&zram->init_lock);
	return sz;
}

ssize_t comp_algorithm_store(struct device *dev, struct device_attribute *, const char *buf, size_t len)
{
	struct zram *zram = dev_to_zram(dev);
	char compressor[sizeof(zram->compressor)];
	snprintf(compressor, sizeof(compressor), "%s", buf);
	size_t sz = strlen(compressor);
	// The newline that echo adds is cut here, because the crypto API compares names exactly:
	// "deflate\n" would not be found, though a listed name such as "lz4\n" would be.
	if (sz > 0 && compressor[sz - 1] == '\n')
		compressor[sz - 1] = 0;
	if (!zcomp_available_algorithm(compressor))
		return -EINVAL;
	down_write(&zram->init_lock);
	// The backend keeps a pointer to zram->compressor and reads it again whenever a CPU comes up,
	// so changing the name of a sized device would give later streams a different algorithm.
	if (init_done(zram)) {
		up_write(&zram->init_lock);
		pr_info("Can't change algorithm for initialized device\n");
		return -EBUSY;
	}
	snprintf(zram->compressor, sizeof(zram->compressor), "%s", compressor);
	up_write(&zram->init_lock);
	return (ssize_t)len;
}

ssize_t io_stat_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct zram *zram = dev_to_zram(dev);
	down_read(&zram->init_lock);
	ssize_t ret = scnprintf(buf, PAGE_SIZE, "%8llu %8llu %8llu %8llu\n",
				(u64)atomic64_read(&zram->stats.failed_reads),
				(u64)atomic64_read(&zram->stats.failed_writes),
				(u64)atomic64_read(&zram->stats.invalid_io), (u64)atomic64_read(&zram->stats.notify_free));
	up_read(&zram->init_lock);
	return ret;
}

ssize_t mm_stat_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct zram *zram = dev_to_zram(dev);
	struct zs_pool_stats pool_stats = {};
	u64 orig_size, mem_used = 0;
	down_read(&zram->init_lock);
	// The pool exists only while the device is sized; otherwise its figures stay zero.
	if (init_done(zram)) {
		mem_used = zs_get_total_pages(zram->mem_pool);
		zs_pool_stats(zram->mem_pool, &pool_stats);
	}
	orig_size = (u64)atomic64_read(&zram->stats.pages_stored);
	long max_used = atomic_long_read(&zram->stats.max_used_pages);
	// Page counts are shifted to bytes for the original size, pool memory, limit and peak; the
	// last three columns are plain counts. One same-filled and one incompressible page of 4096
	// bytes show 8192 original and 4096 compressed, since the repeated word adds nothing to the
	// compressed size.
	ssize_t ret = scnprintf(buf, PAGE_SIZE, "%8llu %8llu %8llu %8lu %8ld %8llu %8lu %8llu\n",
				orig_size << PAGE_SHIFT, (u64)atomic64_read(&zram->stats.compr_data_size),
				mem_used << PAGE_SHIFT, zram->limit_pages << PAGE_SHIFT, max_used << PAGE_SHIFT,
				(u64)atomic64_read(&zram->stats.same_pages),
				(unsigned long)atomic_long_read(&pool_stats.pages_compacted),
				(u64)atomic64_read(&zram->stats.huge_pages));
	up_read(&zram->init_lock);
	return ret;
}

ssize_t debug_stat_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct zram *zram = dev_to_zram(dev);
	int version = 1;
	down_read(&zram->init_lock);
	ssize_t ret = scnprintf(buf, PAGE_SIZE, "version: %d\n%8llu %8llu\n", version,
				(u64)atomic64_read(&zram->stats.writestall), (u64)atomic64_read(&zram->stats.miss_free));
	up_read(&zram->init_lock);
	return ret;
}

// These macros join the file name to _show and _store, so the functions above must keep names that
// match their files.
DEVICE_ATTR_RW(disksize);
DEVICE_ATTR_RO(initstate);
DEVICE_ATTR_WO(reset);
DEVICE_ATTR_WO(compact);
DEVICE_ATTR_WO(mem_limit);
DEVICE_ATTR_WO(mem_used_max);
DEVICE_ATTR_WO(idle);
DEVICE_ATTR_RW(max_comp_streams);
DEVICE_ATTR_RW(comp_algorithm);
DEVICE_ATTR_RO(io_stat);
DEVICE_ATTR_RO(mm_stat);
DEVICE_ATTR_RO(debug_stat);

// The null entry ends the list; a new file needs both its macro above and a line before that
// entry.
struct attribute *zram_disk_attrs[] = {
	&dev_attr_disksize.attr,
	&dev_attr_initstate.attr,
	&dev_attr_reset.attr,
	&dev_attr_compact.attr,
	&dev_attr_mem_limit.attr,
	&dev_attr_mem_used_max.attr,
	&dev_attr_idle.attr,
	&dev_attr_max_comp_streams.attr,
	&dev_attr_comp_algorithm.attr,
	&dev_attr_io_stat.attr,
	&dev_attr_mm_stat.attr,
	&dev_attr_debug_stat.attr,
	nullptr,
};

const struct attribute_group zram_disk_attr_group = {
	.attrs = zram_disk_attrs,
};

const struct attribute_group *zram_disk_attr_groups[] = {
	&zram_disk_attr_group,
	nullptr,
};

int zram_remove_cb(int, void *ptr, void *)
{
	zram_remove((struct zram *)ptr);
	// Zero keeps idr_for_each() going to the next device.
	return 0;
}

void zram_destroy_devices(void)
{
	// The class goes first so that no hot_add or hot_remove can arrive during the teardown. The
	// hotplug state goes last, because each zcomp_destroy() still has to take its instance out of
	// it.
	class_unregister(&zram_control_class);
	idr_for_each(&zram_index, zram_remove_cb, nullptr);
	idr_destroy(&zram_index);
	unregister_blkdev((unsigned int)zram_major, "zram");
	cpuhp_remove_multi_state(CPUHP_ZCOMP_PREPARE);
}

// ---- The class "zram-control".

ssize_t hot_add_show(struct class_ *, struct class_attribute *, char *buf)
{
	mutex_lock(&zram_index_lock);
	int ret = zram_add();
	mutex_unlock(&zram_index_lock);
	if (ret < 0)
		return ret;
	return scnprintf(buf, PAGE_SIZE, "%d\n", ret);
}

ssize_t hot_remove_store(struct class_ *, struct class_attribute *, const char *buf, size_t count)
{
	int dev_id;
	int ret = kstrtoint(buf, 10, &dev_id);
	if (ret)
		return ret;
	if (dev_id < 0)
		return -EINVAL;
	// Held from the lookup to idr_remove(): zram_remove() frees the device, and nobody may find
	// its number in between.
	mutex_lock(&zram_index_lock);
	struct zram *zram = (struct zram *)idr_find(&zram_index, (unsigned long)dev_id);
	if (zram) {
		ret = zram_remove(zram);
		// A device that is open or claimed keeps its number and stays usable; the writer gets
		// -EBUSY.
		if (!ret)
			idr_remove(&zram_index, (unsigned long)dev_id);
	} else {
		ret = -ENODEV;
	}
	mutex_unlock(&zram_index_lock);
	return ret ? ret : (ssize_t)count;
}

// Reading creates a device: only its owner may.
struct class_attribute class_attr_hot_add = __ATTR(hot_add, 0400, hot_add_show, nullptr);
struct class_attribute class_attr_hot_remove = __ATTR_WO(hot_remove);

struct attribute *zram_control_class_attrs[] = {
	&class_attr_hot_add.attr,
	&class_attr_hot_remove.attr,
	nullptr,
};
const struct attribute_group zram_control_class_group = {
	.attrs = zram_control_class_attrs,
};
const struct attribute_group *zram_control_class_groups[] = {
	&zram_control_class_group,
	nullptr,
};

} // namespace

// Frees only the whole pages the range covers: a partial page at either end keeps its data.
void zram_bio_discard(struct zram *zram, u32 index, int offset, struct bio *bio)
{
	size_t n = bio->bi_iter.bi_size;
	if (offset) {
		if (n <= PAGE_SIZE - (size_t)offset)
			return;
		// What remains starts at the next slot. With offset 1024 and 8192 bytes, 3072 belong to
		// the first page and are skipped, 4096 free the next slot, and the last 1024 are left
		// alone.
		n -= PAGE_SIZE - (size_t)offset;
		index++;
	}
	while (n >= PAGE_SIZE) {
		zram_slot_lock(zram, index);
		zram_free_page(zram, index);
		zram_slot_unlock(zram, index);
		atomic64_inc(&zram->stats.notify_free);
		index++;
		n -= PAGE_SIZE;
	}
}

struct class_ zram_control_class = {
	.name = "zram-control",
	.class_groups = zram_control_class_groups,
};

blk_qc_t zram_make_request(struct request_queue *queue, struct bio *bio)
{
	struct zram *zram = (struct zram *)queue->queuedata;
	if (!valid_io_request(zram, bio->bi_iter.bi_sector, bio->bi_iter.bi_size)) {
		atomic64_inc(&zram->stats.invalid_io);
		bio_io_error(bio);
		// The bio is already completed on return, whether it failed or not, so there is nothing to
		// poll for.
		return BLK_QC_T_NONE;
	}
	__zram_make_request(zram, bio);
	return BLK_QC_T_NONE;
}

void zram_slot_free_notify(struct block_device *bdev, unsigned long index)
{
	struct zram *zram = (struct zram *)bdev->bd_disk->private_data;
	atomic64_inc(&zram->stats.notify_free);
	// Called from swap with its own locks held: a slot in use is counted, not waited for.
	if (!zram_slot_trylock(zram, (u32)index)) {
		// A missed slot keeps its old contents, and the pool memory they use, until it is written
		// again, discarded or the device is reset.
		atomic64_inc(&zram->stats.miss_free);
		return;
	}
	zram_free_page(zram, index);
	zram_slot_unlock(zram, (u32)index);
}

int zram_rw_page(struct block_device *bdev, sector_t sector, struct page *page, unsigned int op)
{
	struct zram *zram = (struct zram *)bdev->bd_disk->private_data;
	if (!valid_io_request(zram, sector, PAGE_SIZE)) {
		atomic64_inc(&zram->stats.invalid_io);
		return -EINVAL;
	}
	u32 index = (u32)(sector >> SECTORS_PER_PAGE_SHIFT);
	int offset = (int)((sector & (SECTORS_PER_PAGE - 1)) << SECTOR_SHIFT);
	struct bio_vec bv;
	bv.bv_page = page;
	// Always a whole page, so with 4096-byte pages the write needs no bounce page.
	bv.bv_len = PAGE_SIZE;
	bv.bv_offset = 0;
	int ret = zram_bvec_rw(zram, &bv, index, offset, op);
	// On failure the page is left as it is: the caller resubmits it as a bio.
	if (unlikely(ret < 0)) {
		WARN_ON_ONCE(1);
		return ret;
	}
	// On success the page is completed here, as no bio exists whose end would do it.
	page_endio(page, op_is_write(op), 0);
	return 0;
}

static int zram_open(struct block_device *bdev, fmode_t)
{
	struct zram *zram = (struct zram *)bdev->bd_disk->private_data;
	WARN_ON(!mutex_is_locked(&bdev->bd_mutex));
	// Refuses opens while a reset or a removal is under way. The claim is read under bd_mutex, the
	// lock it is set under.
	if (zram->claim)
		return -EBUSY;
	return 0;
}

static const struct block_device_operations zram_devops = {
	.open = zram_open,
	.rw_page = zram_rw_page,
	.swap_slot_free_notify = zram_slot_free_notify,
};

int zram_add(void)
{
	struct zram *zram = (struct zram *)kzalloc(sizeof(struct zram), GFP_KERNEL);
	if (!zram)
		return -ENOMEM;
	// The lowest free number from 0 up, so a removed device's number is used again. Returns that
	// number on success, which is why callers test only for a negative result. The caller holds
	// zram_index_lock.
	int ret = idr_alloc(&zram_index, zram, 0, 0, GFP_KERNEL);
	if (ret < 0)
		goto out_free_dev;
	{
		int device_id = ret;
		init_rwsem(&zram->init_lock);
		struct request_queue *queue = blk_alloc_queue(GFP_KERNEL);
		if (!queue) {
			pr_err("Error allocating disk queue for device %d\n", device_id);
			ret = -ENOMEM;
			goto out_free_idr;
		}
		// Bios come straight to zram_make_request() in the submitter's context, with no request
		// queueing or merging in between.
		blk_queue_make_request(queue, zram_make_request);
		zram->disk = alloc_disk(1);
		if (!zram->disk) {
			pr_err("Error allocating disk structure for device %d\n", device_id);
			ret = -ENOMEM;
			blk_cleanup_queue(queue);
			goto out_free_idr;
		}
		zram->disk->major = zram_major;
		// Each disk has a single minor, so the device number serves as the minor directly.
		zram->disk->first_minor = device_id;
		zram->disk->fops = &zram_devops;
		zram->disk->queue = queue;
		// zram_make_request() finds the device through the queue, and the block device operations
		// and sysfs files through the disk's private_data, so both must be set.
		zram->disk->queue->queuedata = zram;
		zram->disk->private_data = zram;
		snprintf(zram->disk->disk_name, DISK_NAME_LEN, "zram%d", device_id);
		// Nothing can be read or written before disksize is set.
		set_capacity(zram->disk, 0);
		// Memory has no seek cost to schedule around, and its completion times are no source of
		// entropy.
		blk_queue_flag_set(QUEUE_FLAG_NONROT, queue);
		blk_queue_flag_clear(QUEUE_FLAG_ADD_RANDOM, queue);
		// Every request is whole pages: a piece of one would be a read-modify-write.
		blk_queue_physical_block_size(queue, PAGE_SIZE);
		blk_queue_logical_block_size(queue, ZRAM_LOGICAL_BLOCK_SIZE);
		blk_queue_io_min(queue, PAGE_SIZE);
		blk_queue_io_opt(queue, PAGE_SIZE);
		queue->limits.discard_granularity = PAGE_SIZE;
		// No useful upper bound: a discard frees slots in a loop and moves no data.
		blk_queue_max_discard_sectors(queue, UINT_MAX);
		blk_queue_flag_set(QUEUE_FLAG_DISCARD, queue);
		blk_queue_max_write_zeroes_sectors(queue, UINT_MAX);
		// The compressor reads the page while the write is in flight: it must not change.
		queue->backing_dev_info->capabilities |= BDI_CAP_STABLE_WRITES | BDI_CAP_SYNCHRONOUS_IO;
		device_add_disk(nullptr, zram->disk, zram_disk_attr_groups);
		snprintf(zram->compressor, sizeof(zram->compressor), "lzo-rle");
		pr_info("Added device: %s\n", zram->disk->disk_name);
		return device_id;
	}
out_free_idr:
	idr_remove(&zram_index, (unsigned long)ret);
out_free_dev:
	kfree(zram);
	return ret;
}

int zram_remove(struct zram *zram)
{
	struct block_device *bdev;
	// Fails with the device untouched when it is open. On success the claim is never cleared, so
	// nobody can open the device while it is taken apart.
	int ret = zram_claim(zram, &bdev);
	if (ret)
		return ret;
	fsync_bdev(bdev);
	zram_reset_device(zram);
	bdput(bdev);
	// disk_name is read before put_disk() may free the disk.
	pr_info("Removed device: %s\n", zram->disk->disk_name);
	del_gendisk(zram->disk);
	blk_cleanup_queue(zram->disk->queue);
	put_disk(zram->disk);
	// Last, because the disk and its queue point to this structure until they are gone. Taking the
	// number out of zram_index is left to the caller.
	kfree(zram);
	return 0;
}

int zram_init(void)
{
	// Registered before any device can exist, since zcomp_create() adds an instance to this state.
	// From then on the two callbacks make and free a stream per CPU.
	int ret = cpuhp_setup_state_multi(CPUHP_ZCOMP_PREPARE, "block/zram:prepare", zcomp_cpu_up_prepare, zcomp_cpu_dead);
	if (ret < 0)
		return ret;
	ret = class_register(&zram_control_class);
	if (ret) {
		pr_err("Unable to register zram-control class\n");
		cpuhp_remove_multi_state(CPUHP_ZCOMP_PREPARE);
		return ret;
	}
	// Major 0 asks for any free number, which is returned; hence success is a positive value.
	zram_major = register_blkdev(0, "zram");
	if (zram_major <= 0) {
		pr_err("Unable to get major number\n");
		class_unregister(&zram_control_class);
		cpuhp_remove_multi_state(CPUHP_ZCOMP_PREPARE);
		return -EBUSY;
	}
	while (num_devices != 0) {
		mutex_lock(&zram_index_lock);
		ret = zram_add();
		mutex_unlock(&zram_index_lock);
		if (ret < 0) {
			// Undoes the devices already added along with the class, the major and the hotplug
			// state, so a failed start leaves no part of them registered.
			zram_destroy_devices();
			return ret;
		}
		num_devices--;
	}
	return 0;
}
device_initcall(zram_init);
