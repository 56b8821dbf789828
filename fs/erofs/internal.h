// What the files of the EROFS reader share: the per-mount information, the in-memory
// inode, the block-mapping record and the functions one file calls in another.
#pragma once

#include <stddef.h>

#include <ombri/fs.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/radix-tree.h>
#include <ombri/spinlock.h>

#include "erofs_fs.h"

#define EFSCORRUPTED EUCLEAN

enum {
	EROFS_ZIP_CACHE_DISABLED = 0,
	EROFS_ZIP_CACHE_READAHEAD = 1,
	EROFS_ZIP_CACHE_READAROUND = 2,
};

#define EROFS_MOUNT_XATTR_USER 0x00000010u
#define EROFS_MOUNT_POSIX_ACL 0x00000020u

struct erofs_mount_info {
	struct list_head list; // the shrinker's list of mounted volumes
	unsigned int shrinker_run_no; // the shrinker's last walk that visited the volume
	struct mutex umount_mutex;
	struct radix_tree_root workstn_tree; // cluster records by physical block
	spinlock_t workstn_lock;
	u32 max_sync_decompress_pages;
	s8 cache_strategy;
	struct inode *managed_cache;
	u32 blocks;
	u32 meta_blkaddr;
	u32 xattr_blkaddr;
	u8 islotbits;
	u32 build_time_nsec;
	u64 build_time;
	erofs_nid_t root_nid;
	u64 inos;
	u8 uuid[16];
	char volume_name[16];
	u32 feature_incompat;
	u32 mount_opt;
};

static inline struct erofs_mount_info *EROFS_SB(const struct super_block *sb)
{
	return (struct erofs_mount_info *)sb->s_fs_info;
}

static inline bool erofs_opt_test(const struct erofs_mount_info *mi, u32 bit) { return mi->mount_opt & bit; }

static inline erofs_off_t blknr_to_addr(erofs_blk_t nr) { return (erofs_off_t)nr << EROFS_BLKSIZ_BITS; }
static inline erofs_blk_t erofs_blknr(erofs_off_t addr) { return (erofs_blk_t)(addr >> EROFS_BLKSIZ_BITS); }
static inline unsigned int erofs_blkoff(erofs_off_t addr) { return (unsigned int)(addr & (EROFS_BLKSIZ - 1)); }

static inline erofs_off_t iloc(const struct erofs_mount_info *mi, erofs_nid_t nid)
{
	return blknr_to_addr(mi->meta_blkaddr) + (nid << mi->islotbits);
}

// Flag bits of an in-memory inode.
#define EROFS_I_EA_INITED_BIT 0
#define EROFS_I_Z_INITED_BIT 1
#define EROFS_I_BL_XATTR_BIT 62
#define EROFS_I_BL_Z_BIT 63

struct erofs_inode {
	erofs_nid_t nid;
	unsigned long flags;
	u8 datalayout;
	u8 inode_isize;
	u16 xattr_isize;
	u32 xattr_shared_count;
	u32 *xattr_shared_xattrs;
	union {
		erofs_blk_t raw_blkaddr;
		struct {
			u16 z_advise;
			u8 z_algorithmtype[2];
			u8 z_logical_clusterbits;
			u8 z_physical_clusterbits[2];
		};
	};
	struct inode vfs_inode;
};

static inline struct erofs_inode *EROFS_I(struct inode *inode)
{
	return (struct erofs_inode *)((char *)inode - offsetof(struct erofs_inode, vfs_inode));
}
static inline const struct erofs_inode *EROFS_I(const struct inode *inode)
{
	return (const struct erofs_inode *)((const char *)inode - offsetof(struct erofs_inode, vfs_inode));
}

static inline erofs_nid_t erofs_nid(const struct inode *inode) { return EROFS_I(inode)->nid; }

static inline unsigned long erofs_inode_datablocks(const struct inode *inode)
{
	return (unsigned long)((inode->i_size + EROFS_BLKSIZ - 1) >> EROFS_BLKSIZ_BITS);
}

#define EROFS_MAP_MAPPED 0x0020u
#define EROFS_MAP_META 0x4000u
#define EROFS_MAP_ZIPPED 0x20000u
#define EROFS_MAP_FULL_MAPPED 0x40000u

#define EROFS_GET_BLOCKS_RAW 0x0001

struct erofs_map_blocks {
	erofs_off_t m_pa, m_la;
	u64 m_plen, m_llen;
	unsigned int m_flags;
	struct page *mpage; // the index block a compressed mapping keeps between calls
};

__BEGIN_DECLS
// Messages of the volume, through the two printers every message of this file system takes.
__printf(3, 4) void erofs_report_error(struct super_block *sb, const char *function, const char *fmt, ...);
__printf(2, 3) void erofs_report_info(struct super_block *sb, const char *fmt, ...);

extern struct file_system_type erofs_fs_type;
int erofs_init(void);
int erofs_fill_super(struct super_block *sb, void *data, int silent);

// super.cpp: the inode slab
struct inode *erofs_alloc_inode(struct super_block *sb);
void erofs_free_inode(struct inode *inode);

// data.cpp
struct page *erofs_read_meta_block(struct super_block *sb, erofs_blk_t blkaddr);
int erofs_map_blocks(struct inode *inode, struct erofs_map_blocks *map, int flags);
extern const struct address_space_operations erofs_raw_access_aops;

// inode.cpp
struct inode *erofs_inode_by_nid(struct super_block *sb, erofs_nid_t nid, bool is_dir);
int erofs_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags);
extern const struct inode_operations erofs_generic_iops;
extern const struct inode_operations erofs_symlink_iops;
extern const struct inode_operations erofs_fast_symlink_iops;
extern const struct file_operations erofs_file_fops;

// namei.cpp and dir.cpp
extern const struct inode_operations erofs_dir_iops;
extern const struct file_operations erofs_dir_fops;
unsigned char erofs_ftype_to_dtype(unsigned int filetype);
// Whether a directory block's entry table fits its usable size: every name offset at or
// after the table and the one before it, and within the block.
bool erofs_dirblock_valid(const u8 *blk, unsigned int usable);

// xattr.cpp
extern const struct xattr_handler *erofs_xattr_handlers[];
ssize_t erofs_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
int erofs_getxattr(struct inode *inode, int index, const char *name, void *buffer, size_t buffer_size);
struct posix_acl *erofs_get_acl(struct inode *inode, int type);

// zmap.cpp and the decompression side
int z_erofs_setup_inode(struct inode *inode);
int z_erofs_map_blocks_iter(struct inode *inode, struct erofs_map_blocks *map, int flags);
int z_erofs_init_zip_subsystem(void);
void z_erofs_exit_zip_subsystem(void);
extern const struct address_space_operations z_erofs_vle_normalaccess_aops;
extern const struct address_space_operations managed_cache_aops;
void erofs_register_super(struct super_block *sb);
void erofs_unregister_super(struct super_block *sb);
extern struct shrinker erofs_shrinker_info;
__END_DECLS
