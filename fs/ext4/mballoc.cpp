// The allocator's per-group records, made at mount and dropped at unmount.
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/slab.h>

#include "ext4_internal.h"

extern "C" {

int ext4_mb_init(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	fsi->group_info = (struct ext4_group_info *)kvzalloc((size_t)fsi->groups_count * sizeof(*fsi->group_info), GFP_KERNEL);
	return fsi->group_info ? 0 : -ENOMEM;
}

int ext4_mb_release(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	kvfree(fsi->group_info);
	fsi->group_info = nullptr;
	return 0;
}

} // extern "C"
