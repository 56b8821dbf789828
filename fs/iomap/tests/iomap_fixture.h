// The iomap test file system: files whose iomap_begin answers from an extent table (hole,
// delalloc, mapped, unwritten, inline, shared) instead of on-disk metadata, with faults a
// test can inject into iomap_begin and iomap_end, and a log of the calls the layer made.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "../../tests/pagecache_fs.h"

#include <ombri/iomap.h>

namespace iomap_test {

using pagecache_test::run_in_task;

struct extent {
	loff_t offset;
	u64 length;
	u16 type;
	u16 flags = 0;
	u64 addr = IOMAP_NULL_ADDR;
	void *inline_data = nullptr; // an inline extent's bytes
};

struct begin_call {
	loff_t pos, length;
	unsigned flags;
};
struct end_call {
	loff_t pos, length;
	ssize_t written;
	unsigned flags;
};

// One file's mapping. Positions no extent covers read as a hole reaching the next extent
// (or the end of the file system's range).
struct extent_file {
	std::vector<extent> table;
	struct block_device *bdev = nullptr;
	const struct iomap_page_ops *page_ops = nullptr; // handed out with every extent
	int begin_error = 0;   // iomap_begin fails with this
	int end_error = 0;     // iomap_end fails with this
	// Replaces the answer for the n-th call (counting from 0) when set: bad extents.
	std::function<bool(int call, struct iomap *)> override;
	std::vector<begin_call> begins;
	std::vector<end_call> ends;
	int open_begins = 0; // begins not yet ended: a leak shows as a count left over
};

inline extent_file *file_of(struct inode *inode) { return (extent_file *)inode->i_private; }

inline int extent_begin(struct inode *inode, loff_t pos, loff_t length, unsigned flags, struct iomap *iomap)
{
	extent_file *f = file_of(inode);
	int call = (int)f->begins.size();
	f->begins.push_back({pos, length, flags});
	if (f->begin_error)
		return f->begin_error;
	iomap->bdev = f->bdev;
	iomap->page_ops = f->page_ops;
	if (!(f->override && f->override(call, iomap))) {
		loff_t next = LLONG_MAX;
		const extent *hit = nullptr;
		for (const extent &e : f->table) {
			if (e.offset <= pos && pos < e.offset + (loff_t)e.length)
				hit = &e;
			else if (e.offset > pos && e.offset < next)
				next = e.offset;
		}
		if (hit) {
			iomap->offset = hit->offset;
			iomap->length = hit->length;
			iomap->type = hit->type;
			iomap->flags = hit->flags;
			iomap->addr = hit->addr;
			iomap->inline_data = hit->inline_data;
		} else {
			iomap->offset = pos;
			iomap->length = (u64)(next - pos);
			iomap->type = IOMAP_HOLE;
			iomap->addr = IOMAP_NULL_ADDR;
		}
	}
	f->open_begins++;
	return 0;
}

inline int extent_end(struct inode *inode, loff_t pos, loff_t length, ssize_t written, unsigned flags,
		      struct iomap *iomap)
{
	extent_file *f = file_of(inode);
	f->ends.push_back({pos, length, written, flags});
	f->open_begins--;
	return f->end_error;
}

inline const struct iomap_ops extent_ops = {.iomap_begin = extent_begin, .iomap_end = extent_end};

// An instance of the page-cache test file system whose files map through extent tables.
// The ram kind's page cache with the block state's own page operations, as a file system
// over iomap has them: truncation and reclaim must free that state, not take it for buffers.
inline const struct address_space_operations extent_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
	.invalidatepage = iomap_invalidatepage,
	.releasepage = iomap_releasepage,
	.migratepage = iomap_migrate_page,
};

struct extent_fs {
	pagecache_test::pagecache_fs fs;
	std::vector<extent_file *> files;
	~extent_fs()
	{
		for (extent_file *f : files)
			delete f;
	}
	// A file of `size` bytes with the given table; its page cache is the ram kind's.
	struct dentry *file(const char *name, loff_t size, std::vector<extent> table, extent_file **out = nullptr)
	{
		struct dentry *d = fs.ram_file(name);
		d->d_inode->i_mapping->a_ops = &extent_aops;
		auto *f = new extent_file;
		f->table = std::move(table);
		files.push_back(f);
		d->d_inode->i_private = f;
		d->d_inode->i_blkbits = 12;
		i_size_write(d->d_inode, size);
		if (out)
			*out = f;
		return d;
	}
};

} // namespace iomap_test
