// SEEK_HOLE and SEEK_DATA from the extent map. Unwritten extents read as zeroes on disk but
// may hold written data in the page cache not yet converted: there the cached pages decide.
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/iomap.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/pagemap.h>
#include <uapi/ombri/fs.h>

namespace {

// The first position in [offset, offset + length) that is data (SEEK_DATA: an up-to-date
// cached page) or a hole (SEEK_HOLE: no page, or one not up to date), or -ENOENT.
loff_t iomap_page_cache_seek(struct inode *inode, loff_t offset, loff_t length, int whence)
{
	struct address_space *mapping = inode->i_mapping;
	loff_t end = offset + length;
	for (pgoff_t index = (pgoff_t)(offset >> PAGE_SHIFT); (loff_t)index << PAGE_SHIFT < end; index++) {
		struct page *page = find_get_page(mapping, index);
		bool data = page && PageUptodate(page);
		if (page)
			put_page(page);
		if (data == (whence == SEEK_DATA)) {
			loff_t at = (loff_t)index << PAGE_SHIFT;
			return at > offset ? at : offset;
		}
	}
	return -ENOENT;
}

loff_t iomap_seek_hole_actor(struct inode *inode, loff_t offset, loff_t length, void *data, struct iomap *iomap)
{
	switch (iomap->type) {
	case IOMAP_UNWRITTEN:
		offset = iomap_page_cache_seek(inode, offset, length, SEEK_HOLE);
		if (offset < 0)
			return length;
		[[fallthrough]];
	case IOMAP_HOLE:
		*(loff_t *)data = offset;
		return 0;
	default:
		return length;
	}
}

loff_t iomap_seek_data_actor(struct inode *inode, loff_t offset, loff_t length, void *data, struct iomap *iomap)
{
	switch (iomap->type) {
	case IOMAP_HOLE:
		return length;
	case IOMAP_UNWRITTEN:
		offset = iomap_page_cache_seek(inode, offset, length, SEEK_DATA);
		if (offset < 0)
			return length;
		[[fallthrough]];
	default:
		*(loff_t *)data = offset;
		return 0;
	}
}

} // namespace

loff_t iomap_seek_hole(struct inode *inode, loff_t offset, const struct iomap_ops *ops)
{
	loff_t size = i_size_read(inode);
	if (offset < 0 || offset >= size)
		return -ENXIO;
	loff_t length = size - offset;
	while (length > 0) {
		loff_t ret = iomap_apply(inode, offset, length, IOMAP_REPORT, ops, &offset, iomap_seek_hole_actor);
		if (ret < 0)
			return ret;
		if (ret == 0)
			break; // the actor stored the hole's start in offset
		offset += ret;
		length -= ret;
	}
	// Without a hole, the end of the file is one.
	return offset;
}

loff_t iomap_seek_data(struct inode *inode, loff_t offset, const struct iomap_ops *ops)
{
	loff_t size = i_size_read(inode);
	if (offset < 0 || offset >= size)
		return -ENXIO;
	loff_t length = size - offset;
	while (length > 0) {
		loff_t ret = iomap_apply(inode, offset, length, IOMAP_REPORT, ops, &offset, iomap_seek_data_actor);
		if (ret < 0)
			return ret;
		if (ret == 0)
			return offset; // the actor stored the data's start in offset
		offset += ret;
		length -= ret;
	}
	return -ENXIO;
}
