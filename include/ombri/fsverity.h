/* fs-verity: read-only files whose every page is checked against a Merkle tree, what a file
 * system supplies to store the tree and the descriptor, and the calls it makes on open,
 * attribute changes, read completion and eviction. */
#ifndef OMBRI_FSVERITY_H
#define OMBRI_FSVERITY_H

#include <ombri/fs.h>
#include <ombri/types.h>
#include <uapi/ombri/fsverity.h>

#ifndef __user
#define __user
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct bio;
struct dentry;
struct file;
struct iattr;
struct inode;
struct page;
struct work_struct;
struct fsverity_info;

/* The largest descriptor accepted from a file system, its signature included. */
#define FS_VERITY_MAX_DESCRIPTOR_SIZE 16384
#define FS_VERITY_MAX_DIGEST_SIZE 64

struct fsverity_operations {
	int (*begin_enable_verity)(struct file *filp);
	int (*end_enable_verity)(struct file *filp, const void *desc, size_t desc_size, u64 merkle_tree_size);
	int (*get_verity_descriptor)(struct inode *inode, void *buf, size_t bufsize);
	struct page *(*read_merkle_tree_page)(struct inode *inode, pgoff_t index, unsigned long num_ra_pages);
	int (*write_merkle_tree_block)(struct inode *inode, const void *buf, u64 index, int log_blocksize);
};

/* The inode's verification state, published once (release) and read with acquire. */
static inline struct fsverity_info *fsverity_get_info(const struct inode *inode)
{
	return (struct fsverity_info *)__atomic_load_n(&inode->i_verity_info, __ATOMIC_ACQUIRE);
}
static inline bool fsverity_active(const struct inode *inode) { return fsverity_get_info(inode) != NULL; }
static inline bool IS_VERITY(const struct inode *inode) { return (inode->i_flags & S_VERITY) != 0; }

int fsverity_ioctl_enable(struct file *filp, const void __user *arg);
int fsverity_ioctl_measure(struct file *filp, void __user *arg);
int fsverity_file_open(struct inode *inode, struct file *filp);
int fsverity_prepare_setattr(struct dentry *dentry, struct iattr *attr);
void fsverity_cleanup_inode(struct inode *inode);
bool fsverity_verify_page(struct page *page);
void fsverity_verify_bio(struct bio *bio);
void fsverity_enqueue_verify_work(struct work_struct *work);
/* Start-up: the algorithm table, the state cache, the read queue, the keyring, the sysctl. */
int fsverity_init(void);

/* fs/verity/require_signatures, 0 or 1. */
extern int fsverity_require_signatures;
/* The ".fs-verity" keyring: certificates whose signatures files may carry. */
extern struct key *fsverity_keyring;

#ifdef __cplusplus
}
#endif

#endif
