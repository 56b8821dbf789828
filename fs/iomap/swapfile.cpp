// Swap-file activation from the extent map: every page of the file must be allocated,
// committed, unshared and on the swap device, so that swapping can write its slots
// straight to disk without asking the file system again.
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/iomap.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/printk.h>
#include <ombri/swapfile.h>

namespace {

struct iomap_swapfile_info {
	struct iomap iomap; /* the physically contiguous run being gathered */
	struct swap_info_struct *sis;
	u64 lowest_ppage;
	u64 highest_ppage;
	unsigned long nr_pages;
	int nr_extents;
};

// Adds the gathered run, rounded inward to whole pages, at the next swap slot.
int iomap_swapfile_add_extent(struct iomap_swapfile_info *isi)
{
	struct iomap *iomap = &isi->iomap;
	u64 first_ppage = (iomap->addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
	u64 next_ppage = (iomap->addr + iomap->length) >> PAGE_SHIFT;
	if (first_ppage >= next_ppage)
		return 0; // less than one whole page
	u64 nr_pages = next_ppage - first_ppage;
	u64 room = isi->sis->max - isi->nr_pages;
	if (nr_pages > room)
		nr_pages = room;
	if (nr_pages == 0)
		return 0;
	// Slot 0 holds the swap header: it never counts towards the lowest page in use.
	u64 first_reported = isi->nr_pages == 0 ? first_ppage + 1 : first_ppage;
	if (first_reported < isi->lowest_ppage)
		isi->lowest_ppage = first_reported;
	if (first_ppage + nr_pages - 1 > isi->highest_ppage)
		isi->highest_ppage = first_ppage + nr_pages - 1;
	int error = add_swap_extent(isi->sis, isi->nr_pages, nr_pages, first_ppage);
	if (error < 0)
		return error;
	isi->nr_extents += error;
	isi->nr_pages += nr_pages;
	return 0;
}

int swapon_refuse(const char *why)
{
	pr_err("swapon: %s\n", why);
	return -EINVAL;
}

loff_t iomap_swapfile_activate_actor(struct inode *inode, loff_t pos, loff_t count, void *data,
				     struct iomap *iomap)
{
	auto *isi = (struct iomap_swapfile_info *)data;
	switch (iomap->type) {
	case IOMAP_MAPPED:
	case IOMAP_UNWRITTEN:
		break;
	case IOMAP_INLINE:
		return swapon_refuse("file is inline");
	default:
		return swapon_refuse("file has unallocated extents");
	}
	if (iomap->flags & IOMAP_F_DIRTY)
		return swapon_refuse("file is not committed");
	if (iomap->flags & IOMAP_F_SHARED)
		return swapon_refuse("file has shared extents");
	if (iomap->bdev != isi->sis->bdev)
		return swapon_refuse("file is on multiple devices");

	// Only the part of the extent that was asked about belongs to the swap area: an extent
	// reaching past the end of the walk (or starting before pos) would hand swapping disk
	// pages that are not the file's swap slots.
	struct iomap piece = *iomap;
	piece.addr = iomap->addr + (u64)(pos - iomap->offset);
	piece.offset = pos;
	piece.length = (u64)count;
	if (isi->iomap.length == 0) {
		isi->iomap = piece;
	} else if (isi->iomap.addr + isi->iomap.length == piece.addr) {
		isi->iomap.length += piece.length;
	} else {
		int error = iomap_swapfile_add_extent(isi);
		if (error)
			return error;
		isi->iomap = piece;
	}
	return count;
}

} // namespace

int iomap_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, sector_t *pagespan,
			    const struct iomap_ops *ops)
{
	struct inode *inode = swap_file->f_mapping->host;
	struct iomap_swapfile_info isi = {};
	isi.sis = sis;
	isi.lowest_ppage = ~0ULL;
	loff_t pos = 0;
	loff_t len = i_size_read(inode) & ~(loff_t)(PAGE_SIZE - 1);

	// Data still in the page cache has no blocks yet: write it out first.
	int ret = vfs_fsync(swap_file, 1);
	if (ret)
		return ret;
	while (len > 0) {
		loff_t done = iomap_apply(inode, pos, len, IOMAP_REPORT, ops, &isi, iomap_swapfile_activate_actor);
		if (done < 0)
			return (int)done;
		if (done == 0)
			break;
		pos += done;
		len -= done;
	}
	if (isi.iomap.length) {
		ret = iomap_swapfile_add_extent(&isi);
		if (ret)
			return ret;
	}
	if (isi.nr_pages == 0) {
		pr_warn("swapon: Cannot find a single usable page in file.\n");
		return -EINVAL;
	}
	*pagespan = (sector_t)(1 + isi.highest_ppage - isi.lowest_ppage);
	sis->max = (unsigned int)isi.nr_pages;
	sis->pages = (unsigned int)isi.nr_pages - 1;
	sis->highest_bit = (unsigned int)isi.nr_pages - 1;
	return isi.nr_extents;
}
