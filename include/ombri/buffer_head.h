/* Buffer heads: one file-system block held in a page of the page cache, and the
 * block-based page operations built on them. */
#ifndef OMBRI_BUFFER_HEAD_H
#define OMBRI_BUFFER_HEAD_H

#include <ombri/atomic.h>
#include <ombri/bitops.h>
#include <ombri/blk_types.h>
#include <ombri/fs.h>
#include <ombri/list.h>
#include <ombri/mm_types.h>
#include <ombri/page-flags.h>
#include <ombri/types.h>

/* Tracks the state of single disk blocks that live inside page-cache pages. Each buffer head keeps
   its flags as bits of one word, b_state, changed by atomic bit operations, while b_count holds
   the references. A caller typically obtains a buffer by device, block number and size, takes the
   lock bit or waits on it, tests or sets the up-to-date bit, and finally drops its reference. The
   inline wrappers handle the cheap cases, such as a null pointer or a free lock, and call the
   out-of-line functions for the rest. The super-block helpers supply the device and block size, so
   that callers pass just a block number. */
enum bh_state_bits {
	/* The enumerators are bit numbers, not masks: BH_Dirty is 1, so its mask in b_state is 1UL <<
	   1 = 2. */
	BH_Uptodate,
	BH_Dirty,
	BH_Lock,
	BH_Req,
	BH_Uptodate_Lock,
	BH_Mapped,
	BH_New,
	BH_Async_Read,
	BH_Async_Write,
	BH_Delay,
	BH_Boundary,
	BH_Write_EIO,
	BH_Unwritten,
	BH_Quiet,
	BH_Meta,
	BH_Prio,
	BH_Defer_Completion,
	/* First bit number left for private use, 17 with the present list. A new common state must be
	   added above it, which moves the private bits up by one. */
	BH_PrivateStart,
};

/* Worst case, with the smallest block of 512 bytes: a 4096-byte page holds 8 buffers. It suits the
   size of on-stack arrays of buffer pointers. */
#define MAX_BUF_PER_PAGE (PAGE_SIZE / 512)

struct buffer_head;
typedef void(bh_end_io_t)(struct buffer_head *bh, int uptodate);

/* Ties a block on a device (b_bdev, b_blocknr, b_size) to its bytes in memory (b_page, b_data).
   The device half has meaning once the mapped bit is set, as map_bh does. */
struct buffer_head {
	unsigned long b_state;
	struct buffer_head *b_this_page;
	struct page *b_page;
	/* Counted in units of b_size, not in 512-byte sectors: block 10 with b_size 1024 starts at
	   byte 10240 of the device. */
	sector_t b_blocknr;
	size_t b_size;
	char *b_data;
	struct block_device *b_bdev;
	bh_end_io_t *b_end_io;
	void *b_private;
	struct list_head b_assoc_buffers;
	struct address_space *b_assoc_map;
	/* Raised by get_bh and lowered by put_bh; a holder needs its own reference for as long as it
	   uses the buffer. */
	atomic_t b_count;
};

/* Set, clear and test of each named state; set skips the write when the bit is set. */
#define BUFFER_FNS(bit, name) \
	static inline void set_buffer_##name(struct buffer_head *bh) \
	{ \
		if (!test_bit(BH_##bit, &bh->b_state)) \
			set_bit(BH_##bit, &bh->b_state); \
	} \
	static inline void clear_buffer_##name(struct buffer_head *bh) { clear_bit(BH_##bit, &bh->b_state); } \
	static inline int buffer_##name(const struct buffer_head *bh) { return test_bit(BH_##bit, &bh->b_state); }
/* Both functions return the old bit, with the change made in the same atomic step. If two CPUs
   race to set a clear bit, one gets 0 and the other 1, so exactly one of them can take on the
   follow-up work. */
#define TAS_BUFFER_FNS(bit, name) \
	static inline int test_set_buffer_##name(struct buffer_head *bh) \
	{ \
		return test_and_set_bit(BH_##bit, &bh->b_state); \
	} \
	static inline int test_clear_buffer_##name(struct buffer_head *bh) \
	{ \
		return test_and_clear_bit(BH_##bit, &bh->b_state); \
	}

/* The second argument names the functions and may differ from the bit: Lock yields buffer_locked,
   Write_EIO yields buffer_write_io_error. Uptodate is absent from this list because its functions
   need memory ordering and are written out below. */
BUFFER_FNS(Dirty, dirty)
TAS_BUFFER_FNS(Dirty, dirty)
BUFFER_FNS(Lock, locked)
BUFFER_FNS(Req, req)
TAS_BUFFER_FNS(Req, req)
BUFFER_FNS(Mapped, mapped)
BUFFER_FNS(New, new)
BUFFER_FNS(Async_Read, async_read)
BUFFER_FNS(Async_Write, async_write)
BUFFER_FNS(Delay, delay)
BUFFER_FNS(Boundary, boundary)
BUFFER_FNS(Write_EIO, write_io_error)
BUFFER_FNS(Unwritten, unwritten)
BUFFER_FNS(Meta, meta)
BUFFER_FNS(Prio, prio)
BUFFER_FNS(Defer_Completion, defer_completion)

/* Up to date is published with a full barrier before the bit and read with acquire order,
 * so that whoever sees the bit sees the data. */
static inline void set_buffer_uptodate(struct buffer_head *bh)
{
	/* A set bit means an earlier setter already issued the barrier, so both the barrier and the
	   write to a shared cache line can be skipped. */
	if (test_bit(BH_Uptodate, &bh->b_state))
		return;
	/* set_bit alone gives no ordering. Without this barrier another CPU could see the bit while
	   the block's data was still on its way to memory. */
	smp_mb__before_atomic();
	set_bit(BH_Uptodate, &bh->b_state);
}
static inline void clear_buffer_uptodate(struct buffer_head *bh) { clear_bit(BH_Uptodate, &bh->b_state); }
static inline int buffer_uptodate(const struct buffer_head *bh)
{
	/* Loads the whole word with acquire order, so later reads of the data cannot move ahead of the
	   test, then isolates the bit. With up to date and mapped set, b_state is 0x21 and the result
	   is 1; with mapped alone it is 0x20 and the result is 0. */
	return (int)((smp_load_acquire(&bh->b_state) >> BH_Uptodate) & 1UL);
}

/* Byte offset of the data within its page, taken from the low address bits: with 4096-byte pages,
   a b_data ending in 0x1400 gives 0x400 = 1024. It depends on b_data being an address and not a
   bare offset into the page. */
#define bh_offset(bh) ((unsigned long)(bh)->b_data & ~PAGE_MASK)
#define page_has_buffers(page) PagePrivate(page)
/* The page's private word is reinterpreted without a check, so test page_has_buffers first;
   otherwise the result need not be a buffer head. */
#define page_buffers(page) ((struct buffer_head *)page_private(page))
/* Marks the buffer's page accessed for reclaim (and traces it). */
void touch_buffer(struct buffer_head *bh);

/* Maps the block iblock of inode into bh; create asks for a new block where there is none. */
typedef int(get_block_t)(struct inode *inode, sector_t iblock, struct buffer_head *bh_result, int create);
typedef int(dio_iodone_t)(struct kiocb *iocb, loff_t offset, ssize_t bytes, void *priv);

struct super_block;
struct writeback_control;
struct iomap;

__BEGIN_DECLS
extern int buffer_heads_over_limit;
extern unsigned long bh_count_limit;

void buffer_init(void);
/* "Buffer I/O error" of bh, rate-limited, unless the buffer is quiet. */
void buffer_io_error(struct buffer_head *bh, const char *msg);
void emergency_thaw_bdev(struct super_block *sb);

void __lock_buffer(struct buffer_head *bh);
void unlock_buffer(struct buffer_head *bh);
void __wait_on_buffer(struct buffer_head *bh);

struct buffer_head *alloc_buffer_head(gfp_t gfp_flags);
void free_buffer_head(struct buffer_head *bh);
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, bool retry);
void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset);
void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state);
int try_to_free_buffers(struct page *page);

struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned size);
struct buffer_head *__getblk_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp);
struct buffer_head *__bread_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp);
void __breadahead(struct block_device *bdev, sector_t block, unsigned size);
void __breadahead_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp);
/* Callers that may hold a null pointer should go through brelse, which tests for it; the same goes
   for __bforget and bforget. */
void __brelse(struct buffer_head *bh);
void __bforget(struct buffer_head *bh);
void invalidate_bh_lrus(void);
bool has_bh_in_lru(int cpu, void *dummy);

int submit_bh(int op, int op_flags, struct buffer_head *bh);
void ll_rw_block(int op, int op_flags, int nr, struct buffer_head *bhs[]);
int bh_submit_read(struct buffer_head *bh);
int bh_uptodate_or_lock(struct buffer_head *bh);
void write_dirty_buffer(struct buffer_head *bh, int op_flags);
int __sync_dirty_buffer(struct buffer_head *bh, int op_flags);
int sync_dirty_buffer(struct buffer_head *bh);
/* This and the next two handlers have the signature of bh_end_io_t, so they can be stored in
   b_end_io. */
void end_buffer_read_sync(struct buffer_head *bh, int uptodate);
void end_buffer_write_sync(struct buffer_head *bh, int uptodate);
void end_buffer_async_write(struct buffer_head *bh, int uptodate);
void mark_buffer_async_write(struct buffer_head *bh);
void mark_buffer_write_io_error(struct buffer_head *bh);

void mark_buffer_dirty(struct buffer_head *bh);
void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode);
int __set_page_dirty_buffers(struct page *page);
int sync_mapping_buffers(struct address_space *mapping);
void invalidate_inode_buffers(struct inode *inode);
int remove_inode_buffers(struct inode *inode);
int inode_has_buffers(struct inode *inode);
void clean_bdev_aliases(struct block_device *bdev, sector_t block, sector_t len);
void buffer_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback);
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);

/* Block-based page operations. */
int block_read_full_page(struct page *page, get_block_t *get_block);
int __block_write_full_page(struct inode *inode, struct page *page, get_block_t *get_block,
			    struct writeback_control *wbc, bh_end_io_t *handler);
int block_write_full_page(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
int __block_write_begin(struct page *page, loff_t pos, unsigned len, get_block_t *get_block);
/* The same for a file system mapping through iomap with buffer heads: without get_block,
 * unmapped buffers take their state and block from the extent record. */
int block_write_prepare_buffers(struct page *page, loff_t pos, unsigned len, get_block_t *get_block,
				struct iomap *iomap);
int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		      struct page **pagep, get_block_t *get_block);
/* The buffers of [from, to) up to date and dirty, the page up to date once all are. */
int block_commit_write(struct page *page, unsigned from, unsigned to);
/* len is the size asked for and copied the amount that arrived; the two are passed separately
   because a copy from user memory can stop short. */
int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		    struct page *page, void *fsdata);
int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		      struct page *page, void *fsdata);
void page_zero_new_buffers(struct page *page, unsigned from, unsigned to);
int block_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count);
int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		     struct page **pagep, void **fsdata, get_block_t *get_block, loff_t *bytes);
int generic_cont_expand_simple(struct inode *inode, loff_t size);
struct vm_area_struct;
struct vm_fault;
/* A parameter of function type is adjusted to a pointer, so get_block_t here and get_block_t *
   elsewhere accept the same argument. */
int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t get_block);
int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);
sector_t generic_block_bmap(struct address_space *mapping, sector_t block, get_block_t *get_block);
void clean_page_buffers(struct page *page);

/* Multi-page reads and writes. */
int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages, get_block_t get_block);
int mpage_readpage(struct page *page, get_block_t get_block);
int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t get_block);
int mpage_writepage(struct page *page, get_block_t get_block, struct writeback_control *wbc);
void bio_trim_to_device_end(struct bio *bio);
__END_DECLS

static inline void get_bh(struct buffer_head *bh) { atomic_inc(&bh->b_count); }
static inline void put_bh(struct buffer_head *bh)
{
	/* Makes the holder's earlier writes to the buffer visible before the count drops, since
	   atomic_dec by itself orders nothing. Otherwise someone who saw the count fall could still
	   find old contents. */
	smp_mb__before_atomic();
	atomic_dec(&bh->b_count);
}
static inline void brelse(struct buffer_head *bh)
{
	/* Accepting null lets an error path release a buffer whether or not the lookup succeeded. */
	if (bh)
		__brelse(bh);
}
static inline void bforget(struct buffer_head *bh)
{
	if (bh)
		__bforget(bh);
}
/* Returns 1 when the caller now owns the lock: the old bit was 0 and the negation turns that into
   success. A result of 0 means someone else holds it and nothing was changed. */
static inline int trylock_buffer(struct buffer_head *bh) { return !test_and_set_bit(BH_Lock, &bh->b_state); }
static inline void lock_buffer(struct buffer_head *bh)
{
	/* An uncontended lock costs one atomic operation; the out-of-line call is made just when the
	   bit was already set. */
	if (!trylock_buffer(bh))
		__lock_buffer(bh);
}
static inline void wait_on_buffer(struct buffer_head *bh)
{
	/* Waits without taking the lock, so another task may lock the buffer again right after the
	   return. A caller that needs the state to stay put must use lock_buffer; one that waited for
	   a read should then test buffer_uptodate. */
	if (buffer_locked(bh))
		__wait_on_buffer(bh);
}
/* Records where the block lives; it does no I/O and leaves the other state bits alone, so a
   get_block function that allocated the block must mark it new separately. */
static inline void map_bh(struct buffer_head *bh, struct super_block *sb, sector_t block)
{
	/* The bit is set before the fields below, with no barrier in between, so the caller must keep
	   others from using the mapping until this function returns. */
	set_buffer_mapped(bh);
	bh->b_bdev = sb->s_bdev;
	bh->b_blocknr = block;
	/* Overwrites any size already in bh. A get_block function that maps several blocks at once
	   must read the requested size before this call and store the mapped length after it. */
	bh->b_size = sb->s_blocksize;
}

static inline struct buffer_head *__getblk(struct block_device *bdev, sector_t block, unsigned size)
{
	/* Lets a newly allocated page come from movable memory, which suits buffers held briefly: a
	   long-held reference would keep the page from being migrated. */
	return __getblk_gfp(bdev, block, size, __GFP_MOVABLE);
}
static inline struct buffer_head *getblk_unmovable(struct block_device *bdev, sector_t block, unsigned size)
{
	/* Passing 0 leaves out __GFP_MOVABLE, for buffers that stay referenced for a long time, such
	   as metadata kept while a file system is mounted. */
	return __getblk_gfp(bdev, block, size, 0);
}
static inline struct buffer_head *__bread(struct block_device *bdev, sector_t block, unsigned size)
{
	return __bread_gfp(bdev, block, size, __GFP_MOVABLE);
}
static inline struct buffer_head *sb_bread(struct super_block *sb, sector_t block)
{
	/* The block number counts in the super block's block size: with 4096-byte blocks, block 3
	   covers bytes 12288 to 16383 of the device. The result can be null when the read fails, so
	   check it before touching b_data. */
	return __bread_gfp(sb->s_bdev, block, (unsigned)sb->s_blocksize, __GFP_MOVABLE);
}
static inline struct buffer_head *sb_bread_unmovable(struct super_block *sb, sector_t block)
{
	return __bread_gfp(sb->s_bdev, block, (unsigned)sb->s_blocksize, 0);
}
static inline struct buffer_head *sb_getblk(struct super_block *sb, sector_t block)
{
	/* Unlike sb_bread, this does not ask for the contents to be read. Unless the caller overwrites
	   the whole block, it must test buffer_uptodate before relying on the data. */
	return __getblk_gfp(sb->s_bdev, block, (unsigned)sb->s_blocksize, __GFP_MOVABLE);
}
static inline struct buffer_head *sb_getblk_gfp(struct super_block *sb, sector_t block, gfp_t gfp)
{
	/* gfp is passed on unchanged, so a caller wanting movable memory has to include __GFP_MOVABLE
	   itself. */
	return __getblk_gfp(sb->s_bdev, block, (unsigned)sb->s_blocksize, gfp);
}
static inline struct buffer_head *sb_find_get_block(struct super_block *sb, sector_t block)
{
	/* Takes no allocation flags, as it looks up a buffer already in memory; a null result means a
	   miss, not an I/O error. */
	return __find_get_block(sb->s_bdev, block, (unsigned)sb->s_blocksize);
}
static inline void sb_breadahead(struct super_block *sb, sector_t block)
{
	/* Merely a hint: nothing is returned, so a failure goes unseen and the caller still needs
	   sb_bread to obtain the block. */
	__breadahead(sb->s_bdev, block, (unsigned)sb->s_blocksize);
}
static inline void sb_breadahead_unmovable(struct super_block *sb, sector_t block)
{
	/* Pair this with sb_bread_unmovable. Readahead may be what allocates the page, and the later
	   read then finds that page wherever these flags placed it. */
	__breadahead_gfp(sb->s_bdev, block, (unsigned)sb->s_blocksize, 0);
}

#endif
