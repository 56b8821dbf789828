// Extent reports from iomap: FIEMAP, which needs one extent of look-ahead so that the last
// one can carry the "last" flag, and the legacy bmap block lookup.
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/fiemap.h>
#include <ombri/fs.h>
#include <ombri/iomap.h>
#include <ombri/kernel.h>
#include <ombri/pagemap.h>
#include <uapi/ombri/fiemap.h>

namespace {

struct fiemap_ctx {
	struct fiemap_extent_info *fi;
	struct iomap prev;
};

int iomap_to_fiemap(struct fiemap_extent_info *fi, const struct iomap *iomap, u32 flags)
{
	switch (iomap->type) {
	case IOMAP_HOLE:
		return 0; // holes are not reported
	case IOMAP_DELALLOC:
		flags |= FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
		break;
	case IOMAP_MAPPED:
		break;
	case IOMAP_UNWRITTEN:
		flags |= FIEMAP_EXTENT_UNWRITTEN;
		break;
	case IOMAP_INLINE:
		flags |= FIEMAP_EXTENT_DATA_INLINE;
		break;
	}
	if (iomap->flags & IOMAP_F_MERGED)
		flags |= FIEMAP_EXTENT_MERGED;
	if (iomap->flags & IOMAP_F_SHARED)
		flags |= FIEMAP_EXTENT_SHARED;
	u64 phys = iomap->addr != IOMAP_NULL_ADDR ? iomap->addr : 0;
	return fiemap_fill_next_extent(fi, (u64)iomap->offset, phys, iomap->length, flags);
}

loff_t iomap_fiemap_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap)
{
	auto *ctx = (struct fiemap_ctx *)data;
	if (iomap->type == IOMAP_HOLE)
		return length;
	// The previous extent goes out now that we know it is not the last.
	int ret = iomap_to_fiemap(ctx->fi, &ctx->prev, 0);
	ctx->prev = *iomap;
	switch (ret) {
	case 0:
		return length;
	case 1: // the caller's array is full
		return 0;
	default:
		return ret;
	}
}

loff_t iomap_bmap_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap)
{
	auto *bno = (sector_t *)data;
	if (iomap->type == IOMAP_MAPPED) {
		sector_t addr = (sector_t)((u64)(pos - iomap->offset) + iomap->addr) >> inode->i_blkbits;
		// The ioctl answers an int: a larger block would come out as another block.
		if (addr > (sector_t)INT_MAX)
			WARN(1, "would truncate bmap result\n");
		else
			*bno = addr;
	}
	return 0;
}

} // namespace

int iomap_fiemap(struct inode *inode, struct fiemap_extent_info *fi, loff_t start, loff_t len,
		 const struct iomap_ops *ops)
{
	struct fiemap_ctx ctx = {};
	ctx.fi = fi;
	ctx.prev.type = IOMAP_HOLE;
	int ret = fiemap_check_flags(fi, FIEMAP_FLAG_SYNC);
	if (ret)
		return ret;
	if (fi->fi_flags & FIEMAP_FLAG_SYNC) {
		ret = filemap_write_and_wait(inode->i_mapping);
		if (ret)
			return ret;
	}
	while (len > 0) {
		loff_t done = iomap_apply(inode, start, len, IOMAP_REPORT, ops, &ctx, iomap_fiemap_actor);
		// No more extents: what was found so far is the whole report.
		if (done == -ENOENT)
			break;
		if (done < 0)
			return (int)done;
		if (done == 0)
			break;
		start += done;
		len -= done;
	}
	if (ctx.prev.type != IOMAP_HOLE) {
		ret = iomap_to_fiemap(fi, &ctx.prev, FIEMAP_EXTENT_LAST);
		if (ret < 0)
			return ret;
	}
	return 0;
}

sector_t iomap_bmap(struct address_space *mapping, sector_t bno, const struct iomap_ops *ops)
{
	struct inode *inode = mapping->host;
	loff_t pos = (loff_t)(bno << inode->i_blkbits);
	if (filemap_write_and_wait(mapping))
		return 0;
	sector_t result = 0;
	if (iomap_apply(inode, pos, (loff_t)1 << inode->i_blkbits, 0, ops, &result, iomap_bmap_actor) < 0)
		return 0;
	return result;
}
