/* A page-cache page handed to its file system to be filled, and the bytes the reading
 * task has read from storage for it (/proc/PID/io's "read_bytes").
 *
 * PLACEHOLDER: until the block layer lands, nothing counts bytes where they are read from
 * a disk (a read bio's submission), so the page cache counts each page a file system's
 * readpage accepted to fill. The block layer's work moves the count to bio submission and
 * turns pagecache_readpage back into the plain call; read_cache_pages keeps its own
 * count, as a file system that fills pages without bios reads nothing through the block
 * layer. */
#ifndef OMBRI_PAGECACHE_READ_H
#define OMBRI_PAGECACHE_READ_H

#include <ombri/fs.h>
#include <ombri/mm_types.h>
#include <ombri/sched.h>
#include <asm/current.h>
#include <asm/page.h>

/* Adds bytes to what the current task read from storage. */
static inline void io_account_read(u64 bytes) { current->ioac.read_bytes += bytes; }

/* The mapping's readpage for page, counted as one page read when it is accepted. */
static inline int pagecache_readpage(struct address_space *mapping, struct file *file, struct page *page)
{
	int error = mapping->a_ops->readpage(file, page);
	if (!error)
		io_account_read(PAGE_SIZE);
	return error;
}

#endif
