/* Extent reports: the cursor a file system's fiemap operation fills, and its helpers. */
#ifndef OMBRI_FIEMAP_H
#define OMBRI_FIEMAP_H

#include <ombri/types.h>
#include <uapi/ombri/fiemap.h>

#ifndef __user
#define __user
#endif

static_assert(sizeof(struct fiemap_extent) == 56, "fiemap_extent");
static_assert(sizeof(struct fiemap) == 32, "fiemap header");

struct fiemap_extent_info {
	unsigned int fi_flags;          /* the request's flags */
	unsigned int fi_extents_mapped; /* extents written, or counted */
	unsigned int fi_extents_max;    /* room in the user array; 0 only counts */
	struct fiemap_extent __user *fi_extents_start;
};

__BEGIN_DECLS
int fiemap_fill_next_extent(struct fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags);
int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags);
/* The walk of files without an extent map of their own: block by block through the file
 * system's get-block routine, contiguous blocks merged, up to the size. */
struct inode;
struct buffer_head;
int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
			 int (*get_block)(struct inode *, sector_t, struct buffer_head *, int));
__END_DECLS

#endif
