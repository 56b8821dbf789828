// What the volume's own files share and no other subsystem calls: the operation tables of
// its inodes, the block-map checks and look-ups, and the set-up steps of the allocator and
// caches that mount calls in their place.
#pragma once

#include <ombri/buffer_head.h>
#include <ombri/ext4.h>
#include <ombri/rcupdate.h>
#include <ombri/spinlock.h>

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
extern const struct address_space_operations ext4_da_aops;
extern const struct address_space_operations ext4_journalled_aops;
extern const struct inode_operations ext4_file_inode_operations;
extern const struct file_operations ext4_file_operations;
extern const struct fscrypt_operations ext4_crypt_ops;
/* A new inode under an encrypted directory: 0 when the directory's key is there. */
int ext4_encrypted_create_check(struct inode *dir, umode_t mode);
// Contents of encrypted files in software (crypto.cpp).
bool ext4_fs_layer_crypto(struct inode *inode);
bool ext4_encrypted_contents(const struct inode *inode);
int ext4_read_encrypted_page(struct inode *inode, struct page *page);
int ext4_encrypted_zero_range(struct inode *inode, loff_t from, unsigned length);
int ext4_encrypted_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
			       struct page **pagep, get_block_t *get_block);
int ext4_get_block_create(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create);
extern const struct inode_operations ext4_encrypted_symlink_inode_operations;
extern const struct inode_operations ext4_encrypted_fast_symlink_inode_operations;
extern const struct inode_operations ext4_dir_inode_operations;
extern const struct file_operations ext4_dir_operations;
extern const struct inode_operations ext4_symlink_inode_operations;
extern const struct inode_operations ext4_fast_symlink_inode_operations;
extern const struct inode_operations ext4_special_inode_operations;

__printf(6, 7) void __ext4_inode_error_ino(struct super_block *sb, unsigned long ino, const char *function,
					   unsigned int line, u64 block, const char *fmt, ...);

/* Runtime inode states, bit 32 + n of i_flag_bits. */
/* Journalled data of the inode may still be only in the journal. */
#define EXT4_STATE_DATA_JOURNALLED 0
#define EXT4_STATE_PRECACHED 9
/* Delayed blocks are allocated when the file is closed. */
#define EXT4_STATE_FLUSH_ON_CLOSE 4
static inline bool ext4_test_inode_state(struct inode *inode, int bit)
{
	return test_bit(32 + bit, &EXT4_I(inode)->i_flag_bits);
}
static inline void ext4_set_inode_state(struct inode *inode, int bit) { set_bit(32 + bit, &EXT4_I(inode)->i_flag_bits); }
static inline void ext4_clear_inode_state(struct inode *inode, int bit)
{
	clear_bit(32 + bit, &EXT4_I(inode)->i_flag_bits);
}

/* Block maps. */
int ext4_inode_block_valid(struct inode *inode, u64 start, unsigned int count);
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
/* Lazy inode-table initialisation: the first group whose table is not zeroed, and the
 * volume's request to the "ext4lazyinit" thread. */
u32 ext4_first_unzeroed_group(struct super_block *sb);
int ext4_lazyinit_register(struct super_block *sb, u32 first_group);
void ext4_lazyinit_unregister(struct super_block *sb);
int ext4_lazyinit_run_now(struct super_block *sb);
void ext4_destroy_counters(struct ext4_fs_info *fsi);
__END_DECLS

/* Per-group allocator records: the free-space counts, the bitmap copy (used on disk, in
 * a preallocation or freed but not yet committed) and the buddy of aligned free chunks. */
#define EXT4_GROUP_INFO_NEED_INIT_BIT 0
#define EXT4_GROUP_INFO_WAS_TRIMMED_BIT 1
#define EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT 2
#define EXT4_GROUP_INFO_IBITMAP_CORRUPT_BIT 3
#define EXT4_MB_MAX_ORDERS 18
struct ext4_group_info {
	unsigned long gi_state;
	struct rb_root gi_pending_frees;
	int gi_first_free;
	int gi_free;
	int gi_fragments;
	int gi_largest_order;
	struct list_head gi_preallocs;
	struct rw_semaphore alloc_sem;
	u8 *gi_bitmap;
	u8 *gi_buddy;
	int gi_order_count[EXT4_MB_MAX_ORDERS];
};
static inline struct ext4_group_info *ext4_get_group_info(struct super_block *sb, u32 group)
{
	rcu_read_lock();
	struct ext4_group_info *grp = rcu_dereference(EXT4_SB(sb)->group_info)[group];
	rcu_read_unlock();
	return grp;
}
static inline bool ext4_block_bitmap_corrupt(struct super_block *sb, u32 group)
{
	return test_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &ext4_get_group_info(sb, group)->gi_state);
}
#define EXT4_GROUP_INFO_BBITMAP_CORRUPT (1ul << EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT)
#define EXT4_GROUP_INFO_IBITMAP_CORRUPT (1ul << EXT4_GROUP_INFO_IBITMAP_CORRUPT_BIT)

/* Group locks: 128 shared by all groups. */
static inline spinlock_t *ext4_group_lock_ptr(struct super_block *sb, u32 group)
{
	return &EXT4_SB(sb)->bg_locks[group % EXT4_LOCK_TABLE_SIZE];
}
__BEGIN_DECLS
void ext4_lock_group(struct super_block *sb, u32 group);
__END_DECLS
static inline void ext4_unlock_group(struct super_block *sb, u32 group) { spin_unlock(ext4_group_lock_ptr(sb, group)); }

/* Bitmaps are little-endian bit strings: bit n is bit (n % 8) of byte n / 8. */
static inline int ext4_test_bit(unsigned long nr, const void *addr)
{
	return (((const u8 *)addr)[nr >> 3] >> (nr & 7)) & 1;
}
static inline void ext4_set_bit(unsigned long nr, void *addr) { ((u8 *)addr)[nr >> 3] |= (u8)(1u << (nr & 7)); }
static inline void ext4_clear_bit(unsigned long nr, void *addr) { ((u8 *)addr)[nr >> 3] &= (u8)~(1u << (nr & 7)); }
__BEGIN_DECLS
unsigned long ext4_find_next_zero_bit(const void *addr, unsigned long size, unsigned long offset);
unsigned long ext4_find_next_bit(const void *addr, unsigned long size, unsigned long offset);
__END_DECLS

/* Block bitmap buffer states: complete in memory (read or built), and checked. */
enum { BH_BITMAP_UPTODATE = BH_JBDPrivateStart };
BUFFER_FNS(BITMAP_UPTODATE, bitmap_uptodate)

__BEGIN_DECLS
/* Block groups and their block bitmaps. */
u32 ext4_block_to_group(struct super_block *sb, u64 block);
void ext4_block_to_group_offset(struct super_block *sb, u64 block, u32 *group, u32 *offset);
u32 ext4_group_clusters(struct super_block *sb, u32 group);
unsigned ext4_group_base_meta_clusters(struct super_block *sb, u32 group);
unsigned ext4_group_free_after_init(struct super_block *sb, u32 group, struct ext4_disk_group_desc *gdp);
unsigned ext4_bitmap_count_free(const void *bitmap, unsigned bytes);
void ext4_mark_group_corrupt(struct super_block *sb, u32 group, unsigned long marks);
int ext4_block_bitmap_csum_check(struct super_block *sb, u32 group, const struct ext4_disk_group_desc *gdp,
				 struct buffer_head *bh);
void ext4_block_bitmap_csum_store(struct super_block *sb, u32 group, struct ext4_disk_group_desc *gdp,
				  struct buffer_head *bh);
int ext4_validate_block_bitmap(struct super_block *sb, struct ext4_disk_group_desc *gdp, u32 group,
			       struct buffer_head *bh);
struct buffer_head *ext4_read_block_bitmap_nowait(struct super_block *sb, u32 group);
int ext4_wait_block_bitmap(struct super_block *sb, u32 group, struct buffer_head *bh);
struct buffer_head *ext4_load_block_bitmap(struct super_block *sb, u32 group);
u64 ext4_sum_free_clusters(struct super_block *sb);
__END_DECLS

struct fiemap_extent_info;
__BEGIN_DECLS
/* The ioctls, fallocate and the mapping reports of files. */
long ext4_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
long ext4_compat_file_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
long ext4_file_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
int ext4_alloc_file_blocks(struct file *file, u32 first, u32 count, loff_t new_size, int flags);
int ext4_punch_hole(struct inode *inode, loff_t offset, loff_t length);
int ext4_collapse_range(struct inode *inode, loff_t offset, loff_t len);
int ext4_insert_range(struct inode *inode, loff_t offset, loff_t len);
int ext4_zero_range(struct file *file, loff_t offset, loff_t len, int mode);
int ext4_inode_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len);
int ext4_extent_cache_report(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len);
int ext4_change_inode_journal_flag(struct inode *inode, int on);
int ext4_ext_migrate(struct inode *inode);
int ext4_ind_migrate(struct inode *inode);
int ext4_swap_inode_boot_loader(struct super_block *sb, struct inode *inode);
/* Both inodes' maps for writing, the inode at the lower address first. */
static inline void ext4_lock_two_maps(struct inode *a, struct inode *b)
{
	if (a > b) {
		struct inode *t = a;
		a = b;
		b = t;
	}
	down_write(&EXT4_I(a)->i_data_sem);
	down_write_nested(&EXT4_I(b)->i_data_sem, SINGLE_DEPTH_NESTING);
}
static inline void ext4_unlock_two_maps(struct inode *a, struct inode *b)
{
	up_write(&EXT4_I(a)->i_data_sem);
	up_write(&EXT4_I(b)->i_data_sem);
}
int ext4_mext_move_range(struct file *ofile, struct file *dfile, u64 orig_start, u64 donor_start, u64 len, u64 *moved);
struct ext4_move_extents_request;
struct ext4_group_add_request;
long ext4_ioctl_move_extents(struct file *filp, struct ext4_move_extents_request __user *arg);
int ext4_resize_begin(struct super_block *sb);
void ext4_resize_finish(struct super_block *sb);
int ext4_group_extend(struct super_block *sb, struct ext4_disk_super *es, u64 n);
int ext4_group_extend_no_check(struct super_block *sb, u64 o, u64 add);
long ext4_ioctl_group_extend(struct file *filp, u32 __user *arg);
/* One group being added online: where its bitmaps and table lie, its size, and what its
 * metadata takes of it. */
struct ext4_new_group {
	u32 group;
	u64 block_map;
	u64 inode_map;
	u64 inode_table;
	u32 block_count;
	u16 reserved_count;
	u32 metadata_blocks;
	u32 free_clusters;
};
int ext4_group_add(struct super_block *sb, struct ext4_new_group *input);
int ext4_resize_fs(struct super_block *sb, u64 n_blocks_count);
long ext4_ioctl_add_group(struct file *filp, const struct ext4_group_add_request *request);
long ext4_ioctl_resize(struct file *filp, const u64 __user *arg);
/* Frees a kvmalloc'ed table once every reader that may still see it has left. */
void ext4_free_array_after_grace(void *array);
/* The metadata's share of the volume in clusters, counted from the layout. */
unsigned long ext4_compute_overhead(struct super_block *sb);
__END_DECLS
