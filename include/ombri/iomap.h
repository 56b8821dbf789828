/* iomap: a file system describes where a file range lives, one extent at a time, through
 * iomap_begin/iomap_end, and gets the reporting paths (extent maps, bmap, hole and data
 * seeking, swap-file activation) built on that one description. */
#ifndef OMBRI_IOMAP_H
#define OMBRI_IOMAP_H

#include <ombri/gfp.h>
#include <ombri/types.h>

struct block_device;
struct dax_device;
struct fiemap_extent_info;
struct file;
struct inode;
struct address_space;
struct page;
struct swap_info_struct;
struct iomap_page_ops;

#define IOMAP_NULL_ADDR (~0ULL) /* no disk address: holes and delayed allocations */

/* types */
#define IOMAP_HOLE 1      /* no blocks */
#define IOMAP_DELALLOC 2  /* reserved, not yet allocated */
#define IOMAP_MAPPED 3
#define IOMAP_UNWRITTEN 4 /* allocated, reads as zeroes */
#define IOMAP_INLINE 5    /* data in inline_data */

/* flags the file system reports */
#define IOMAP_F_NEW 0x01
#define IOMAP_F_DIRTY 0x02 /* metadata not yet committed */
#define IOMAP_F_BUFFER_HEAD 0x04
#define IOMAP_F_SIZE_CHANGED 0x08
#define IOMAP_F_MERGED 0x10
#define IOMAP_F_SHARED 0x20 /* blocks shared with another file */
#define IOMAP_F_PRIVATE 0x1000

/* request flags handed to iomap_begin and iomap_end */
#define IOMAP_WRITE 0x01
#define IOMAP_ZERO 0x02
#define IOMAP_REPORT 0x04 /* report only, allocate nothing */
#define IOMAP_FAULT 0x08
#define IOMAP_DIRECT 0x10
#define IOMAP_NOWAIT 0x20

struct iomap {
	u64 addr;    /* disk byte address of offset, or IOMAP_NULL_ADDR */
	loff_t offset; /* file byte offset of the extent */
	u64 length;  /* bytes */
	u16 type;
	u16 flags;
	struct block_device *bdev;
	struct dax_device *dax_dev; /* no such devices here: always null */
	void *inline_data;
	void *private_;
	const struct iomap_page_ops *page_ops;
};

/* The 512-byte sector holding file position pos of this extent. */
static inline sector_t iomap_sector(const struct iomap *iomap, loff_t pos)
{
	return (sector_t)((iomap->addr + (u64)(pos - iomap->offset)) >> 9);
}

struct iomap_page_ops {
	/* before a page is grabbed for a buffered write, and after it was released (page null
	 * when none could be had) */
	int (*page_prepare)(struct inode *inode, loff_t pos, unsigned len, struct iomap *iomap);
	void (*page_done)(struct inode *inode, loff_t pos, unsigned copied, struct page *page, struct iomap *iomap);
};

struct iomap_ops {
	int (*iomap_begin)(struct inode *inode, loff_t pos, loff_t length, unsigned flags, struct iomap *iomap);
	/* optional; written is what the actor did, never negative */
	int (*iomap_end)(struct inode *inode, loff_t pos, loff_t length, ssize_t written, unsigned flags,
			 struct iomap *iomap);
};

/* direct I/O request flags; the first two are reported to end_io */
#define IOMAP_DIO_UNWRITTEN (1U << 0) /* covers unwritten extents */
#define IOMAP_DIO_COW (1U << 1)       /* covers shared extents */
#define IOMAP_DIO_F_FUA (1U << 28)
#define IOMAP_DIO_F_NEED_SYNC (1U << 29)
#define IOMAP_DIO_F_WRITE (1U << 30)
#define IOMAP_DIO_F_DIRTY (1U << 31)

struct kiocb;
struct iov_iter;

struct iomap_dio_ops {
	/* once, when the request completes: its result replaces error */
	int (*end_io)(struct kiocb *iocb, ssize_t size, int error, unsigned flags);
};

typedef loff_t (*iomap_actor_t)(struct inode *inode, loff_t pos, loff_t len, void *data, struct iomap *iomap);

__BEGIN_DECLS
loff_t iomap_apply(struct inode *inode, loff_t pos, loff_t length, unsigned flags, const struct iomap_ops *ops,
		   void *data, iomap_actor_t actor);
int iomap_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, loff_t start, loff_t len,
		 const struct iomap_ops *ops);
sector_t iomap_bmap(struct address_space *mapping, sector_t bno, const struct iomap_ops *ops);
loff_t iomap_seek_hole(struct inode *inode, loff_t offset, const struct iomap_ops *ops);
loff_t iomap_seek_data(struct inode *inode, loff_t offset, const struct iomap_ops *ops);
int iomap_readpage(struct page *page, const struct iomap_ops *ops);
struct list_head;
int iomap_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages,
		    const struct iomap_ops *ops);
int iomap_file_dirty(struct inode *inode, loff_t pos, loff_t len, const struct iomap_ops *ops);
int iomap_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count);
int iomap_releasepage(struct page *page, gfp_t gfp);
void iomap_invalidatepage(struct page *page, unsigned int offset, unsigned int len);
int iomap_set_page_dirty(struct page *page);
int iomap_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode);
ssize_t iomap_file_buffered_write(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops);
int iomap_zero_range(struct inode *inode, loff_t pos, loff_t len, bool *did_zero, const struct iomap_ops *ops);
int iomap_truncate_page(struct inode *inode, loff_t pos, bool *did_zero, const struct iomap_ops *ops);
struct vm_fault;
unsigned int iomap_page_mkwrite(struct vm_fault *vmf, const struct iomap_ops *ops); /* a vm_fault_t */
ssize_t iomap_dio_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops,
		     const struct iomap_dio_ops *dops);
int iomap_dio_iopoll(struct kiocb *kiocb, bool spin);
int iomap_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, sector_t *pagespan,
			    const struct iomap_ops *ops);
__END_DECLS

#endif
