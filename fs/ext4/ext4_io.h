// What ext4's page writeback, delayed allocation and direct I/O share: the io_end that
// tracks a range written by bios (and converts its unwritten extents once they completed),
// the write batch that builds bios across pages, and the delayed-allocation accounting.
#pragma once

#include <ombri/bio.h>
#include <ombri/ext4.h>
#include <ombri/jbd2.h>
#include <ombri/writeback.h>

struct ext4_map_blocks;

/* The range covers unwritten extents that become written once its bios completed. */
#define IO_END_NEEDS_CONVERSION 0x1

struct ext4_io_end {
	struct list_head end_link;
	handle_t *end_handle;
	struct inode *end_inode;
	struct bio *end_bios;
	unsigned int end_flags;
	atomic_t end_refs;
	loff_t end_offset;
	ssize_t end_size;
};

struct ext4_bio_batch {
	struct writeback_control *bb_wbc;
	struct bio *bb_bio;
	struct ext4_io_end *bb_io_end;
	sector_t bb_next_block;
};

/* The longest run of blocks writeback collects for one allocation. */
#define WRITEPAGES_MAX_EXTENT 2048

__BEGIN_DECLS
void ext4_io_init_inode(struct inode *inode);
struct ext4_io_end *ext4_io_end_alloc(struct inode *inode, gfp_t flags);
struct ext4_io_end *ext4_io_end_get(struct ext4_io_end *io_end);
int ext4_io_end_put(struct ext4_io_end *io_end);
void ext4_io_end_put_deferred(struct ext4_io_end *io_end);
void ext4_io_end_set_conversion(struct ext4_io_end *io_end);
void ext4_bio_batch_init(struct ext4_bio_batch *batch, struct writeback_control *wbc);
void ext4_bio_batch_submit(struct ext4_bio_batch *batch);
int ext4_bio_write_page(struct ext4_bio_batch *batch, struct page *page, int len, struct writeback_control *wbc,
			bool keep_towrite);
void ext4_end_bio(struct bio *bio);
void ext4_conversion_work(struct work_struct *work);
/* Waits until no io_end of the inode is marked for conversion any more. */
void ext4_wait_unwritten_ios(struct inode *inode);
/* Turns the unwritten extents of [offset, offset + len) written, in handles of its own
 * (or in handle, which it stops, when given). */
int ext4_convert_unwritten_extents(handle_t *handle, struct inode *inode, loff_t offset, ssize_t len);

/* The write_begin and write_end of blocks allocated at once. */
int ext4_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		     struct page **pagep, void **fsdata);
int ext4_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		   struct page *page, void *fsdata);
int ext4_truncate(struct inode *inode);
int ext4_init_pageio(void);

/* Delayed allocation. */
int ext4_da_reserve_space(struct inode *inode);
void ext4_da_release_space(struct inode *inode, int to_free);
void ext4_da_update_reserve_space(struct inode *inode, int used, int quota_claim);
int ext4_delalloc_too_full(struct super_block *sb);
int ext4_da_map_blocks(struct inode *inode, sector_t iblock, struct ext4_map_blocks *map, struct buffer_head *bh);
int ext4_da_prepare_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create);
int ext4_da_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
			struct page **pagep, void **fsdata);
int ext4_da_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		      struct page *page, void *fsdata);
int ext4_writepages(struct address_space *mapping, struct writeback_control *wbc);
int ext4_alloc_da_blocks(struct inode *inode);
/* Whether a failed allocation should be tried again: a commit may give frees back. */
bool ext4_should_retry_alloc(struct super_block *sb, int *retries);
/* Credits of a handle that maps nrblocks blocks in at most extents extents. */
int ext4_chunk_credits(struct inode *inode, int nrblocks, int extents);
/* Direct I/O: whether the inode takes it (else the page cache serves the request), the
 * read, and the address-space entry (0: use the page cache). */
bool ext4_dio_allowed(struct inode *inode);
ssize_t ext4_dio_read(struct kiocb *iocb, struct iov_iter *to);
ssize_t ext4_dio_dispatch(struct kiocb *iocb, struct iov_iter *iter);
/* Whether blocks of the inode are allocated unwritten and converted at I/O completion. */
bool ext4_dio_nolock(struct inode *inode);
__END_DECLS
