/* File handles: a short, file-system-defined run of 32-bit words that names a file without
 * a path, and the export operations through which a file system makes and reads them. */
#ifndef OMBRI_EXPORTFS_H
#define OMBRI_EXPORTFS_H

#include <ombri/types.h>

struct dentry;
struct inode;
struct super_block;
struct vfsmount;

enum fid_type {
	FILEID_ROOT = 0,
	FILEID_INO32_GEN = 1,
	FILEID_INO32_GEN_PARENT = 2,
	FILEID_BTRFS_WITHOUT_PARENT = 0x4d,
	FILEID_BTRFS_WITH_PARENT = 0x4e,
	FILEID_BTRFS_WITH_PARENT_ROOT = 0x4f,
	FILEID_UDF_WITHOUT_PARENT = 0x51,
	FILEID_UDF_WITH_PARENT = 0x52,
	FILEID_NILFS_WITHOUT_PARENT = 0x61,
	FILEID_NILFS_WITH_PARENT = 0x62,
	FILEID_FAT_WITHOUT_PARENT = 0x71,
	FILEID_FAT_WITH_PARENT = 0x72,
	FILEID_LUSTRE = 0x97,
	FILEID_INVALID = 0xff,
};

/* The handle body; lengths are counted in 32-bit words. */
struct fid {
	union {
		struct {
			u32 ino;
			u32 gen;
			u32 parent_ino;
			u32 parent_gen;
		} i32;
		struct {
			u32 block;
			u16 partref;
			u16 parent_partref;
			u32 generation;
			u32 parent_block;
			u32 parent_generation;
		} udf;
		u32 raw[0];
	};
};
static_assert(sizeof(struct fid) == 20, "the largest form, udf's, sets the size");

struct export_operations {
	int (*encode_fh)(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
	struct dentry *(*fh_to_dentry)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
	struct dentry *(*fh_to_parent)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
	int (*get_name)(struct dentry *parent, char *name, struct dentry *child);
	struct dentry *(*get_parent)(struct dentry *child);
	int (*commit_metadata)(struct inode *inode);
	int (*get_uuid)(struct super_block *sb, u8 *buf, u32 *len, u64 *offset);
	int (*map_blocks)(struct inode *inode, loff_t offset, u64 len, void *iomap, bool write, u32 *device_generation);
	int (*commit_blocks)(struct inode *inode, void *iomaps, int nr_iomaps, void *iattr);
};

__BEGIN_DECLS
/* Decoding of the two 32-bit forms (number and generation, with or without the parent's)
 * for file systems that find an inode by get_inode(sb, number, generation). */
struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen));
struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen));

/* A handle of the inode (length in words in, the length used or needed out): the file
 * system's own form, or inode number and generation (with the parent's when given). The
 * handle's type, FILEID_INVALID when the buffer is too small. */
int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent);
/* The same for a dentry; connectable adds the parent of a non-directory. */
int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int connectable);
/* The dentry a handle names, with a reference, or -ESTALE or -ENOMEM. With `acceptable`,
 * the dentry is one the callback takes, connected to the root of its file system. */
struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
				  int (*acceptable)(void *context, struct dentry *dentry), void *context);
__END_DECLS

#endif
