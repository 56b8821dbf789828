/* File-based encryption: what a file system calls and what it fills in. The file system
 * stores each encrypted inode's context and hands fscrypt its operations table through
 * the superblock (s_cop); fscrypt keeps the policies, the per-inode key state, names and
 * no-key names (fs/crypto/). */
#ifndef OMBRI_FSCRYPT_H
#define OMBRI_FSCRYPT_H

#include <ombri/errno.h>
#include <ombri/mm_types.h>
#include <ombri/page-flags.h>
#include <ombri/slab.h>
#include <ombri/types.h>
#include <uapi/ombri/fscrypt.h>

#ifndef __user
#define __user
#endif

struct file;
struct inode;
struct dentry;
struct super_block;
struct seq_file;
struct crypto_skcipher;
struct bio;
struct page;
struct path;
struct kstat;
struct delayed_call;
struct work_struct;
struct dentry_operations;
struct buffer_head;
struct kiocb;
struct iov_iter;

#define FS_CRYPTO_BLOCK_SIZE 16
#define FSCRYPT_FILE_NONCE_SIZE 16
#define FSCRYPT_SET_CONTEXT_MAX_SIZE 40
#define FSCRYPT_CONTEXT_V1 1
#define FSCRYPT_CONTEXT_V2 2

/* The stored contexts, byte for byte (no integer fields, so no byte order). */
struct fscrypt_context_v1 {
	u8 version;
	u8 contents_encryption_mode;
	u8 filenames_encryption_mode;
	u8 flags;
	u8 master_key_descriptor[FSCRYPT_KEY_DESCRIPTOR_SIZE];
	u8 nonce[FSCRYPT_FILE_NONCE_SIZE];
};
static_assert(sizeof(struct fscrypt_context_v1) == 28);
struct fscrypt_context_v2 {
	u8 version;
	u8 contents_encryption_mode;
	u8 filenames_encryption_mode;
	u8 flags;
	u8 __reserved[4];
	u8 master_key_identifier[FSCRYPT_KEY_IDENTIFIER_SIZE];
	u8 nonce[FSCRYPT_FILE_NONCE_SIZE];
};
static_assert(sizeof(struct fscrypt_context_v2) == 40);
union fscrypt_context {
	u8 version;
	struct fscrypt_context_v1 v1;
	struct fscrypt_context_v2 v2;
};
static_assert(sizeof(union fscrypt_context) == FSCRYPT_SET_CONTEXT_MAX_SIZE);

/* A policy as held in memory: version 0 or 2, only after it passed conversion or the checks. */
union fscrypt_policy_any {
	u8 version;
	struct fscrypt_policy_v1 v1;
	struct fscrypt_policy_v2 v2;
};
static_assert(sizeof(union fscrypt_policy_any) == 24);

/* The test policy of "test_dummy_encryption", kept by the file system per superblock. */
struct fscrypt_dummy_context {
	union fscrypt_context *ctx;
};

#define FS_CFLG_OWN_PAGES 2

struct fscrypt_operations {
	unsigned int flags;
	const char *key_prefix;
	int (*get_context)(struct inode *inode, void *ctx, size_t len);
	int (*set_context)(struct inode *inode, const void *ctx, size_t len, void *fs_data);
	const union fscrypt_context *(*get_dummy_context)(struct super_block *sb);
	bool (*empty_dir)(struct inode *inode);
	unsigned int max_namelen;
	bool (*has_stable_inodes)(struct super_block *sb);
	void (*get_ino_and_lblk_bits)(struct super_block *sb, int *ino_bits, int *lblk_bits);
	bool (*inline_crypt_enabled)(struct super_block *sb);
	int (*get_num_devices)(struct super_block *sb);
	void (*get_devices)(struct super_block *sb, void **queues);
};

struct fscrypt_str {
	unsigned char *name;
	u32 len;
};
struct qstr;
struct fscrypt_name {
	const struct qstr *usr_fname;
	struct fscrypt_str disk_name;
	u32 hash;
	u32 minor_hash;
	struct fscrypt_str crypto_buf;
	bool is_ciphertext_name;
};

extern "C" {

/* Policies and contexts. */
int fscrypt_ioctl_set_policy(struct file *filp, const void __user *arg);
int fscrypt_ioctl_get_policy(struct file *filp, void __user *arg);
int fscrypt_ioctl_get_policy_ex(struct file *filp, void __user *arg);
int fscrypt_ioctl_get_nonce(struct file *filp, void __user *arg);
int fscrypt_has_permitted_context(struct inode *parent, struct inode *child);
int fscrypt_inherit_context(struct inode *parent, struct inode *child, void *fs_data, bool preload);
int fscrypt_set_test_dummy_encryption(struct super_block *sb, const char *arg, struct fscrypt_dummy_context *dummy);
void fscrypt_show_test_dummy_encryption(struct seq_file *seq, char sep, struct super_block *sb);
__printf(3, 4) void fscrypt_msg(const struct inode *inode, const char *level, const char *fmt, ...);

/* Keys. */
int fscrypt_ioctl_add_key(struct file *filp, void __user *arg);
int fscrypt_ioctl_remove_key(struct file *filp, void __user *arg);
int fscrypt_ioctl_remove_key_all_users(struct file *filp, void __user *arg);
int fscrypt_ioctl_get_key_status(struct file *filp, void __user *arg);
void fscrypt_sb_free(struct super_block *sb);

/* Per-inode key state. */
int fscrypt_get_encryption_info(struct inode *inode);
void fscrypt_put_encryption_info(struct inode *inode);
int fscrypt_drop_inode(struct inode *inode);

/* Names. */
int fscrypt_setup_filename(struct inode *dir, const struct qstr *iname, int lookup, struct fscrypt_name *fname);
bool fscrypt_match_name(const struct fscrypt_name *fname, const u8 *de_name, u32 de_name_len);
int fscrypt_fname_alloc_buffer(const struct inode *inode, u32 max_encrypted_len, struct fscrypt_str *crypto_str);
void fscrypt_fname_free_buffer(struct fscrypt_str *crypto_str);
int fscrypt_fname_disk_to_usr(const struct inode *inode, u32 hash, u32 minor_hash, const struct fscrypt_str *iname,
			      struct fscrypt_str *oname);

/* Contents: bounce pages on write, decryption of read bios, encrypted zeroes. */
struct page *fscrypt_encrypt_pagecache_blocks(struct page *page, unsigned int len, unsigned int offs, gfp_t gfp);
int fscrypt_decrypt_pagecache_blocks(struct page *page, unsigned int len, unsigned int offs);
int fscrypt_encrypt_block_inplace(const struct inode *inode, struct page *page, unsigned int len, unsigned int offs,
				  u64 lblk, gfp_t gfp);
int fscrypt_decrypt_block_inplace(const struct inode *inode, struct page *page, unsigned int len, unsigned int offs,
				  u64 lblk);
void fscrypt_free_bounce_page(struct page *bounce);
void fscrypt_decrypt_bio(struct bio *bio);
void fscrypt_enqueue_decrypt_work(struct work_struct *work);
int fscrypt_zeroout_range(const struct inode *inode, u64 lblk, sector_t pblk, unsigned int count);
bool fscrypt_inode_uses_inline_crypto(const struct inode *inode);
bool fscrypt_inode_uses_fs_layer_crypto(const struct inode *inode);

/* Inline encryption: the crypto context of a file's bios and whether a block may join a bio
 * (same key, consecutive data-unit numbers); direct I/O of encrypted files. */
void fscrypt_set_bio_crypt_ctx(struct bio *bio, const struct inode *inode, u64 first_lblk, gfp_t gfp_mask);
void fscrypt_set_bio_crypt_ctx_bh(struct bio *bio, const struct buffer_head *first_bh, gfp_t gfp_mask);
bool fscrypt_mergeable_bio(struct bio *bio, const struct inode *inode, u64 next_lblk);
bool fscrypt_mergeable_bio_bh(struct bio *bio, const struct buffer_head *next_bh);
bool fscrypt_dio_supported(struct kiocb *iocb, struct iov_iter *iter);
int fscrypt_limit_dio_pages(const struct inode *inode, loff_t pos, int nr_pages);

/* The hooks of name operations, and encrypted symbolic links. */
extern const struct dentry_operations fscrypt_d_ops;
int fscrypt_d_revalidate(struct dentry *dentry, unsigned int flags);
int fscrypt_file_open(struct inode *inode, struct file *filp);
int __fscrypt_prepare_link(struct inode *inode, struct inode *dir, struct dentry *dentry);
int __fscrypt_prepare_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			     struct dentry *new_dentry, unsigned int flags);
int __fscrypt_prepare_lookup(struct inode *dir, struct dentry *dentry, struct fscrypt_name *fname);
int fscrypt_prepare_setflags(struct inode *inode, unsigned int oldflags, unsigned int flags);
u64 fscrypt_fname_siphash(const struct inode *dir, const struct qstr *name);
int __fscrypt_prepare_symlink(struct inode *dir, unsigned int len, unsigned int max_len, struct fscrypt_str *disk_link);
int __fscrypt_encrypt_symlink(struct inode *inode, const char *target, unsigned int len, struct fscrypt_str *disk_link);
const char *fscrypt_get_symlink(struct inode *inode, const void *caddr, unsigned int max_size,
				struct delayed_call *done);
int fscrypt_symlink_getattr(const struct path *path, struct kstat *stat);
void fscrypt_free_inode(struct inode *inode);
/* The same, answering 0 at once where no directory involved is encrypted. */
int fscrypt_prepare_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int fscrypt_prepare_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			   struct dentry *new_dentry, unsigned int flags);
int fscrypt_prepare_lookup(struct inode *dir, struct dentry *dentry, struct fscrypt_name *fname);
int fscrypt_prepare_symlink(struct inode *dir, const char *target, unsigned int len, unsigned int max_len,
			    struct fscrypt_str *disk_link);
int fscrypt_encrypt_symlink(struct inode *inode, const char *target, unsigned int len, struct fscrypt_str *disk_link);

} // extern "C"

/* A bounce page has no mapping; its private word names the page-cache page it encrypts. */
static inline bool fscrypt_is_bounce_page(const struct page *page) { return page->mapping == nullptr; }
static inline struct page *fscrypt_pagecache_page(struct page *bounce) { return (struct page *)page_private(bounce); }

static inline void fscrypt_free_filename(struct fscrypt_name *fname)
{
	kfree(fname->crypto_buf.name);
	fname->crypto_buf.name = nullptr;
}


#endif
