// Bios over buffers that are not page cache: a user buffer's own pinned pages or bounce
// pages copied in and out, a kernel buffer mapped in place or copied, and the page
// dirtying around direct reads into user pages.
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/export.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/pgtable.h>
#include <ombri/pagemap.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uio.h>
#include <ombri/vmalloc.h>
#include <ombri/workqueue.h>
#include <ombri/writeback.h>
#include <asm/current.h>


// Builds bios over memory that a caller already holds, either by adding the caller's own pages or
// by going through separate pages that are copied. A user copy keeps its iterator in bi_private
// until bio_uncopy_user copies a read back and frees the state, while a user mapping holds page
// references that bio_unmap_user drops. The kernel variants need no closing call, because their
// completion handlers do the copying, freeing and putting. The dirtying pair stands apart: pages
// are dirtied before a read, checked at completion, and passed through a locked list to a work
// item if one was cleaned.
struct bio_map_data {
	// Nonzero when the pages were allocated here, so bio_uncopy_user has to free them; zero when
	// they came from a rq_map_data.
	int is_our_pages;
	// Copied before any data moves, so it still marks the start of the user buffer when a read
	// completes.
	struct iov_iter iter;
	struct iovec iov[];
};

static struct bio_map_data *bio_alloc_map_data(struct iov_iter *data, gfp_t gfp_mask)
{
	if (data->nr_segs > UIO_MAXIOV)
		return nullptr;
	struct bio_map_data *bmd =
		(struct bio_map_data *)kmalloc(sizeof(*bmd) + sizeof(struct iovec) * data->nr_segs, gfp_mask);
	if (!bmd)
		return nullptr;
	// The caller's vector may live on its stack: keep a copy the iterator can outlive it with.
	memcpy(bmd->iov, data->iov, sizeof(struct iovec) * data->nr_segs);
	bmd->iter = *data;
	// The struct copy still points at the caller's array, so it is aimed at the private one.
	bmd->iter.iov = bmd->iov;
	return bmd;
}

static int bio_copy_from_iter(struct bio *bio, struct iov_iter *iter)
{
	struct bio_vec *bvec;
	for (unsigned i = 0; i < bio->bi_vcnt; i++) {
		bvec = &bio->bi_io_vec[i];
		size_t ret = copy_page_from_iter(bvec->bv_page, bvec->bv_offset, bvec->bv_len, iter);
		// Tested before the length, so that data ending inside a vector is not taken for a fault.
		if (!iov_iter_count(iter))
			break;
		if (ret < bvec->bv_len)
			return -EFAULT;
	}
	return 0;
}

// Takes the iterator by value: the one stored in the bio_map_data stays where it was.
static int bio_copy_to_iter(struct bio *bio, struct iov_iter iter)
{
	struct bio_vec *bvec;
	for (unsigned i = 0; i < bio->bi_vcnt; i++) {
		bvec = &bio->bi_io_vec[i];
		size_t ret = copy_page_to_iter(bvec->bv_page, bvec->bv_offset, bvec->bv_len, &iter);
		if (!iov_iter_count(&iter))
			break;
		if (ret < bvec->bv_len)
			return -EFAULT;
	}
	return 0;
}

// Closes a bio from bio_copy_user_iov. A read is copied back through current's memory map, so this
// belongs in the task that owns the buffer. The state and the bio are dropped even when the copy
// fails.
int bio_uncopy_user(struct bio *bio)
{
	struct bio_map_data *bmd = (struct bio_map_data *)bio->bi_private;
	int ret = 0;
	if (!bio_flagged(bio, BIO_NULL_MAPPED)) {
		// No memory map: the request was orphaned and completes in a worker, so there
		// is no user buffer to copy to.
		if (!current->mm)
			ret = -EINTR;
		else if (bio_data_dir(bio) == READ)
			ret = bio_copy_to_iter(bio, bmd->iter);
		if (bmd->is_our_pages)
			bio_free_pages(bio);
	}
	kfree(bmd);
	bio_put(bio);
	return ret;
}

// Uses the pages of map_data if given, else allocates one for each vector. On success iter stands
// past the bytes the bio carries, and bio_uncopy_user must follow; failure gives an ERR_PTR.
struct bio *bio_copy_user_iov(struct request_queue *q, struct rq_map_data *map_data, struct iov_iter *iter,
			      gfp_t gfp_mask)
{
	struct page *page;
	struct bio *bio;
	int i = 0, ret;
	int nr_pages;
	unsigned int len = (unsigned)iter->count;
	unsigned int offset = map_data ? offset_in_page(map_data->offset) : 0;

	struct bio_map_data *bmd = bio_alloc_map_data(iter, gfp_mask);
	if (!bmd)
		return (struct bio *)ERR_PTR(-ENOMEM);
	bmd->is_our_pages = map_data ? 0 : 1;

	nr_pages = (int)DIV_ROUND_UP(offset + len, PAGE_SIZE);
	if (nr_pages > BIO_MAX_PAGES)
		nr_pages = BIO_MAX_PAGES;
	ret = -ENOMEM;
	bio = bio_kmalloc(gfp_mask, (unsigned)nr_pages);
	if (!bio)
		goto out_bmd;
	ret = 0;
	if (map_data) {
		nr_pages = 1 << map_data->page_order;
		// With 4 KiB pages, page_order 1 and offset 13312, i is 3 and the in-page offset 1024: the
		// loop starts in the second page of pages[1].
		i = (int)(map_data->offset / PAGE_SIZE);
	}
	while (len) {
		unsigned int bytes = (unsigned)PAGE_SIZE;
		bytes -= offset;
		if (bytes > len)
			bytes = len;
		if (map_data) {
			// Every page of the map data is used up while bytes remain.
			if (i == map_data->nr_entries * nr_pages) {
				ret = -ENOMEM;
				break;
			}
			page = map_data->pages[i / nr_pages];
			page += (i % nr_pages);
			i++;
		} else {
			page = alloc_page(q->bounce_gfp | gfp_mask);
			if (!page) {
				ret = -ENOMEM;
				break;
			}
		}
		// The queue or the bio takes no more. ret stays 0, so the bio carries what fitted; the
		// refused page is in no vector and has to be freed separately.
		if (bio_add_pc_page(q, bio, page, bytes, offset) < (int)bytes) {
			if (!map_data)
				__free_page(page);
			break;
		}
		len -= bytes;
		offset = 0;
	}
	if (ret)
		goto cleanup;
	// A further call with the same map_data goes on where this bio ends.
	if (map_data)
		map_data->offset += bio->bi_iter.bi_size;

	// Data in for a write, or whenever the caller asks; a read's own pages start zeroed
	// so that nothing of earlier use reaches the user.
	if ((iov_iter_rw(iter) == WRITE && (!map_data || !map_data->null_mapped)) ||
	    (map_data && map_data->from_user)) {
		ret = bio_copy_from_iter(bio, iter);
		if (ret)
			goto cleanup;
	} else {
		if (bmd->is_our_pages)
			zero_fill_bio(bio);
		// A read moves iter too, as the copy does for a write; bmd->iter keeps the start for the
		// copy back.
		iov_iter_advance(iter, bio->bi_iter.bi_size);
	}
	bio->bi_private = bmd;
	if (map_data && map_data->null_mapped)
		bio_set_flag(bio, BIO_NULL_MAPPED);
	return bio;
cleanup:
	if (!map_data)
		bio_free_pages(bio);
	bio_put(bio);
out_bmd:
	kfree(bmd);
	return (struct bio *)ERR_PTR(ret);
}

// Pins the user pages and adds them without copying. It may cover only the front of the range, in
// which case iter is left at the first byte not added.
struct bio *bio_map_user_iov(struct request_queue *q, struct iov_iter *iter, gfp_t gfp_mask)
{
	int j;
	struct bio *bio;
	int ret = 0;
	if (!iov_iter_count(iter))
		return (struct bio *)ERR_PTR(-EINVAL);
	bio = bio_kmalloc(gfp_mask, (unsigned)iov_iter_npages(iter, BIO_MAX_PAGES));
	if (!bio)
		return (struct bio *)ERR_PTR(-ENOMEM);

	while (iov_iter_count(iter)) {
		struct page **pages;
		ssize_t bytes;
		size_t offs, added = 0;
		int npages;

		bytes = iov_iter_get_pages_alloc(iter, &pages, LONG_MAX, &offs);
		if (unlikely(bytes <= 0)) {
			ret = bytes ? (int)bytes : -EFAULT;
			goto out_unmap;
		}
		// With offs 512 and 8192 bytes this is 3 pages, added as 3584, 4096 and 512 bytes.
		npages = (int)DIV_ROUND_UP(offs + (size_t)bytes, PAGE_SIZE);
		// The device cannot start at this address. j = 0 makes the loop below return every page
		// just pinned.
		if (unlikely(offs & queue_dma_alignment(q))) {
			ret = -EINVAL;
			j = 0;
		} else {
			for (j = 0; j < npages; j++) {
				struct page *page = pages[j];
				unsigned int n = (unsigned)min((size_t)PAGE_SIZE - offs, (size_t)bytes);
				unsigned short vcnt = bio->bi_vcnt;
				if (!n)
					break;
				// j stays on the refused page, so that page is returned along with those after it.
				if (bio_add_pc_page(q, bio, page, n, (unsigned)offs) < (int)n)
					break;
				// Merged into the page the last vector holds: one reference is enough.
				if (bio->bi_vcnt == vcnt)
					put_page(page);
				added += n;
				bytes -= n;
				offs = 0;
			}
			iov_iter_advance(iter, added);
		}
		// The pages not added go back.
		while (j < npages)
			put_page(pages[j++]);
		kvfree(pages);
		if (ret == -EINVAL)
			goto out_unmap;
		// Bytes are left over when the bio or the queue refused a page; trying again would be
		// refused too.
		if (bytes)
			break;
	}
	bio_set_flag(bio, BIO_USER_MAPPED);
	// One reference for the submitter, one that the unmap drops with it.
	bio_get(bio);
	return bio;

out_unmap:
	// Pages from earlier rounds still hold their references. No I/O ran, so they are not dirtied.
	bio_release_pages(bio, false);
	bio_put(bio);
	return (struct bio *)ERR_PTR(ret);
}

// A read wrote into the pages, so they are dirtied before their references go. The two puts match
// the bio's first reference and the bio_get in bio_map_user_iov.
void bio_unmap_user(struct bio *bio)
{
	bio_release_pages(bio, bio_data_dir(bio) == READ);
	bio_put(bio);
	bio_put(bio);
}

static void bio_map_kern_endio(struct bio *bio) { bio_put(bio); }

// Maps the buffer in place and takes no page references, so the buffer must outlive the I/O.
struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask)
{
	unsigned long kaddr = (unsigned long)data;
	// Rounds up to count the pages touched: 0x20 bytes at 0x1ff0 give end 3 and start 1, so two
	// pages of 16 bytes each.
	unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long start = kaddr >> PAGE_SHIFT;
	const int nr_pages = (int)(end - start);
	bool is_vmalloc = is_vmalloc_addr(data);
	int offset = (int)offset_in_page(kaddr);

	struct bio *bio = bio_kmalloc(gfp_mask, (unsigned)nr_pages);
	if (!bio)
		return (struct bio *)ERR_PTR(-ENOMEM);
	if (is_vmalloc)
		bio->bi_private = data;
	for (int i = 0; i < nr_pages; i++) {
		unsigned int bytes = (unsigned)(PAGE_SIZE - (unsigned long)offset);
		if (len <= 0)
			break;
		if (bytes > len)
			bytes = len;
		// vmalloc memory is contiguous only in virtual addresses, so the page is looked up afresh
		// from the advancing pointer.
		struct page *page = is_vmalloc ? vmalloc_to_page(data) : virt_to_page(data);
		if (bio_add_pc_page(q, bio, page, bytes, (unsigned)offset) < (int)bytes) {
			// A partial mapping would lose data silently.
			bio_put(bio);
			return (struct bio *)ERR_PTR(-EINVAL);
		}
		data = (char *)data + bytes;
		len -= bytes;
		offset = 0;
	}
	bio->bi_end_io = bio_map_kern_endio;
	return bio;
}

static void bio_copy_kern_endio(struct bio *bio)
{
	bio_free_pages(bio);
	bio_put(bio);
}

// Copies from the start of each page, which holds because bio_copy_kern adds its pages at offset
// 0. The copy must come before the pages are freed.
static void bio_copy_kern_endio_read(struct bio *bio)
{
	char *p = (char *)bio->bi_private;
	for (unsigned i = 0; i < bio->bi_vcnt; i++) {
		struct bio_vec *bvec = &bio->bi_io_vec[i];
		memcpy(p, page_address(bvec->bv_page), bvec->bv_len);
		p += bvec->bv_len;
	}
	bio_copy_kern_endio(bio);
}

struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask, int reading)
{
	unsigned long kaddr = (unsigned long)data;
	unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long start = kaddr >> PAGE_SHIFT;
	char *p = (char *)data;

	// A range that wraps round the address space names no buffer.
	if (end < start)
		return (struct bio *)ERR_PTR(-EINVAL);
	// Counted over the source range, so an unaligned buffer may get one vector more than its
	// bounce pages need.
	int nr_pages = (int)(end - start);
	struct bio *bio = bio_kmalloc(gfp_mask, (unsigned)nr_pages);
	if (!bio)
		return (struct bio *)ERR_PTR(-ENOMEM);
	while (len) {
		unsigned int bytes = (unsigned)PAGE_SIZE;
		if (bytes > len)
			bytes = len;
		// Zeroed, so that bytes the device does not fill reach the reader as zeros and not as old
		// memory.
		struct page *page = alloc_page(q->bounce_gfp | gfp_mask | __GFP_ZERO);
		if (!page)
			goto cleanup;
		if (!reading)
			memcpy(page_address(page), p, bytes);
		if (bio_add_pc_page(q, bio, page, bytes, 0) < (int)bytes) {
			// Not in any vector yet, so bio_free_pages would miss it.
			__free_page(page);
			break;
		}
		len -= bytes;
		p += bytes;
	}
	if (reading) {
		bio->bi_end_io = bio_copy_kern_endio_read;
		bio->bi_private = data;
	} else {
		bio->bi_end_io = bio_copy_kern_endio;
	}
	return bio;
cleanup:
	bio_free_pages(bio);
	bio_put(bio);
	return (struct bio *)ERR_PTR(-ENOMEM);
}

// Called before a read is submitted and able to sleep, since set_page_dirty_lock takes the page
// lock.
void bio_set_pages_dirty(struct bio *bio)
{
	for (unsigned i = 0; i < bio->bi_vcnt; i++) {
		struct page *page = bio->bi_io_vec[i].bv_page;
		if (!PageCompound(page))
			set_page_dirty_lock(page);
	}
}
EXPORT_SYMBOL_GPL(bio_set_pages_dirty);

static void bio_dirty_fn(struct work_struct *work);
static DECLARE_WORK(bio_dirty_work, bio_dirty_fn);
static DEFINE_SPINLOCK(bio_dirty_lock);
// Bios waiting for the work, linked through bi_private and guarded by bio_dirty_lock.
static struct bio *bio_dirty_list;

// Writeback may have cleaned a page meanwhile, and the page lock that dirtying needs
// cannot be taken where completions run: the work dirties every page again.
static void bio_dirty_fn(struct work_struct *)
{
	struct bio *bio, *next;
	spin_lock_irq(&bio_dirty_lock);
	// The whole list is detached at once, because releasing the pages may sleep and cannot happen
	// under the lock.
	next = bio_dirty_list;
	bio_dirty_list = nullptr;
	spin_unlock_irq(&bio_dirty_lock);
	while ((bio = next) != nullptr) {
		// Read first, as the bio may be freed by the put below.
		next = (struct bio *)bio->bi_private;
		bio_release_pages(bio, true);
		bio_put(bio);
	}
}

// Takes over the bio and its page references at read completion. One clean page that is not
// compound defers the whole bio; otherwise everything is released here.
void bio_check_pages_dirty(struct bio *bio)
{
	unsigned long flags;
	for (unsigned i = 0; i < bio->bi_vcnt; i++) {
		struct page *page = bio->bi_io_vec[i].bv_page;
		if (!PageDirty(page) && !PageCompound(page))
			goto defer;
	}
	bio_release_pages(bio, false);
	bio_put(bio);
	return;
defer:
	spin_lock_irqsave(&bio_dirty_lock, flags);
	// bi_private becomes the list link, so its earlier value is lost.
	bio->bi_private = bio_dirty_list;
	bio_dirty_list = bio;
	spin_unlock_irqrestore(&bio_dirty_lock, flags);
	schedule_work(&bio_dirty_work);
}
EXPORT_SYMBOL_GPL(bio_check_pages_dirty);
