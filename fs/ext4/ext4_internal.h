// What the volume's own files share and no other subsystem calls: the operation tables of
// its inodes, the block-map checks and look-ups, and the set-up steps of the allocator and
// caches that mount calls in their place.
#pragma once

#include <ombri/ext4.h>

/* The recovery flag a mounted journalled volume carries until a clean unmount or freeze. */
static inline bool ext4_needs_recovery(struct super_block *sb)
{
	return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_NEEDS_RECOVERY);
}
static inline void ext4_set_needs_recovery(struct ext4_disk_super *es, bool on)
{
	u32 v = le32_to_cpu(es->s_incompat_features);
	v = on ? v | EXT4_FEATURE_INCOMPAT_NEEDS_RECOVERY : v & ~EXT4_FEATURE_INCOMPAT_NEEDS_RECOVERY;
	es->s_incompat_features = cpu_to_le32(v);
}

__BEGIN_DECLS
extern const struct address_space_operations ext4_aops;
extern const struct inode_operations ext4_file_inode_operations;
extern const struct file_operations ext4_file_operations;
extern const struct inode_operations ext4_dir_inode_operations;
extern const struct file_operations ext4_dir_operations;
extern const struct inode_operations ext4_symlink_inode_operations;
extern const struct inode_operations ext4_fast_symlink_inode_operations;
extern const struct inode_operations ext4_special_inode_operations;

__printf(6, 7) void __ext4_inode_error_ino(struct super_block *sb, unsigned long ino, const char *function,
					   unsigned int line, u64 block, const char *fmt, ...);

/* Block maps. */
int ext4_ext_check_inode(struct inode *inode, const char *function, unsigned int line);
int ext4_ind_check_inode(struct inode *inode, const char *function, unsigned int line);
int ext4_data_block_valid(struct super_block *sb, u64 start, unsigned int count);
sector_t ext4_bmap(struct address_space *mapping, sector_t block);

/* Mount's steps owned by the allocator and the extent caches. */
void ext4_ext_init(struct super_block *sb);
void ext4_ext_release(struct super_block *sb);
int ext4_mb_init(struct super_block *sb);
int ext4_mb_release(struct super_block *sb);
int ext4_es_register_shrinker(struct ext4_fs_info *fsi);
void ext4_es_unregister_shrinker(struct ext4_fs_info *fsi);

extern const struct super_operations ext4_sops;
void ext4_destroy_counters(struct ext4_fs_info *fsi);
__END_DECLS
