// Changing extent trees: inserting extents, splitting and converting unwritten ones, and
// allocating for a hole.
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>

#include "ext4_extents.h"
#include "ext4_internal.h"

extern "C" {

int ext4_ext_map_unwritten(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map,
			   struct extent_path_level **ppath, int flags, u32 allocated, u64 newblock)
{
	if (!(flags & EXT4_GET_BLOCKS_CREATE)) {
		map->m_flags |= EXT4_MAP_UNWRITTEN;
		map->m_pblk = newblock;
		if (allocated > map->m_len)
			allocated = map->m_len;
		map->m_len = allocated;
		return (int)allocated;
	}
	return -EOPNOTSUPP;
}

int ext4_ext_convert_initialized(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map,
				 struct extent_path_level **ppath, int flags, u32 allocated)
{
	return -EOPNOTSUPP;
}

int ext4_ext_allocate(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map,
		      struct extent_path_level **ppath, int flags)
{
	return -EOPNOTSUPP;
}

} // extern "C"
