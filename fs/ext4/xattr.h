// Extended attributes of ext4 inodes: the in-inode area after the extended part of the
// record, the one external block shared by inodes with equal attribute sets, and the
// inodes of their own that hold large values. The formats, the search records and the
// calls the attribute, ACL and security files share.
#pragma once

#include <ombri/buffer_head.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/xattr.h>

#include "ext4_internal.h"

#define EXT4_XATTR_MAGIC 0xEA020000u
#define EXT4_XATTR_REFCOUNT_MAX 1024
#define EXT4_XATTR_VALUE_MAX (1u << 24)

/* Name-prefix indexes. */
#define EXT4_XATTR_INDEX_USER 1
#define EXT4_XATTR_INDEX_POSIX_ACL_ACCESS 2
#define EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT 3
#define EXT4_XATTR_INDEX_TRUSTED 4
#define EXT4_XATTR_INDEX_SECURITY 6
#define EXT4_XATTR_INDEX_SYSTEM_DATA 7
#define EXT4_XATTR_INDEX_ENCRYPTION 9

/* Runtime inode states of the attribute code, bit 32 + n of i_flag_bits. */
#define EXT4_STATE_EXPAND_FAILED 3
#define EXT4_STATE_INLINE_CANDIDATE 8
#define EXT4_STATE_LEGACY_EA_INODE 12
/* A new inode whose record is cleared before its first write (the directory code's
 * EXT4_STATE_NEW: one bit, two names). */
#define EXT4_STATE_FRESH 11

#define EXT4_FEATURE_COMPAT_EXT_ATTR 0x0008

/* The handle type of attribute changes. */
#define EXT4_HT_XATTR 10

struct ext4_xattr_ibody_header {
	__le32 xi_magic;
};
static_assert(sizeof(struct ext4_xattr_ibody_header) == 4);

struct ext4_xattr_block_header {
	__le32 xb_magic;
	__le32 xb_refcount;
	__le32 xb_blocks;
	__le32 xb_hash;
	__le32 xb_checksum;
	__le32 xb_reserved[3];
};
static_assert(sizeof(struct ext4_xattr_block_header) == 32);
static_assert(offsetof(struct ext4_xattr_block_header, xb_checksum) == 16);

struct ext4_xattr_disk_entry {
	u8 xe_name_len;
	u8 xe_name_index;
	__le16 xe_value_offs;
	__le32 xe_value_inum;
	__le32 xe_value_size;
	__le32 xe_hash;
	char xe_name[];
};
static_assert(sizeof(struct ext4_xattr_disk_entry) == 16);
static_assert(offsetof(struct ext4_xattr_disk_entry, xe_hash) == 12);

/* An entry's length: 16 bytes and the name, rounded to 4. */
static inline size_t ext4_xattr_entry_len(size_t name_len) { return (name_len + 16 + 3) & ~(size_t)3; }
static inline size_t ext4_xattr_pad(size_t size) { return (size + 3) & ~(size_t)3; }
static inline bool ext4_xattr_is_last(const struct ext4_xattr_disk_entry *e) { return *(const u32 *)e == 0; }
static inline struct ext4_xattr_disk_entry *ext4_xattr_next(struct ext4_xattr_disk_entry *e)
{
	return (struct ext4_xattr_disk_entry *)((char *)e + ext4_xattr_entry_len(e->xe_name_len));
}

/* The special value that stands for value_len zero bytes. */
#define XATTR_ZERO_VALUE ((const void *)-1)

struct xattr_request {
	int name_index;
	const char *name;
	const void *value;
	size_t value_len;
	bool in_inode;
};

struct xattr_search {
	struct ext4_xattr_disk_entry *first;
	void *base;
	void *end;
	struct ext4_xattr_disk_entry *here;
	int not_found;
};

struct xattr_ibody_search {
	struct xattr_search s;
	struct ext4_iloc iloc;
};

struct xattr_block_search {
	struct xattr_search s;
	struct buffer_head *bh;
};

/* The in-inode area of a record: header, first entry and end (null when there is none). */
static inline struct ext4_xattr_ibody_header *ext4_xattr_ibody_hdr(struct inode *inode, struct ext4_disk_inode *raw)
{
	return (struct ext4_xattr_ibody_header *)((u8 *)raw + EXT4_GOOD_OLD_INODE_SIZE + EXT4_I(inode)->i_extra_isize);
}
static inline void *ext4_xattr_ibody_end(struct inode *inode, struct ext4_disk_inode *raw)
{
	return (u8 *)raw + EXT4_SB(inode->i_sb)->inode_size;
}
static inline bool ext4_xattr_has_ibody(struct inode *inode)
{
	unsigned isize = (unsigned)EXT4_SB(inode->i_sb)->inode_size;
	unsigned extra = EXT4_I(inode)->i_extra_isize;
	return isize > EXT4_GOOD_OLD_INODE_SIZE && extra && EXT4_GOOD_OLD_INODE_SIZE + extra + 8 <= isize;
}

struct fscrypt_name;
__BEGIN_DECLS
extern const struct xattr_handler *const ext4_xattr_handlers[];

/* Hashes and the block checksum. */
u32 ext4_xattr_entry_hash(const char *name, size_t name_len, const __le32 *value, size_t words);
void ext4_xattr_block_rehash(struct ext4_xattr_block_header *hdr);
u32 ext4_xattr_block_crc(struct super_block *sb, u64 blocknr, const struct ext4_xattr_block_header *hdr);
void ext4_xattr_block_csum_set(struct inode *inode, struct buffer_head *bh);
u32 ext4_xattr_value_crc(struct super_block *sb, const void *buffer, size_t size);
/* Offers a checked block for sharing (nothing without a cache or with hash 0). */
struct mb_cache;
void ext4_xattr_block_cache_insert(struct mb_cache *cache, struct buffer_head *bh);
bool ext4_xattr_retry_alloc(struct super_block *sb, int *retries);

/* Checks. */
int ext4_xattr_validate_entries(struct ext4_xattr_disk_entry *first, void *end, void *origin);
int __ext4_xattr_validate_ibody(struct inode *inode, struct ext4_xattr_ibody_header *hdr, void *end,
				const char *function, unsigned int line);
int __ext4_xattr_validate_block(struct inode *inode, struct buffer_head *bh, const char *function,
				unsigned int line);
#define ext4_xattr_validate_ibody(inode, hdr, end) __ext4_xattr_validate_ibody((inode), (hdr), (end), __func__, __LINE__)
#define ext4_xattr_validate_block(inode, bh) __ext4_xattr_validate_block((inode), (bh), __func__, __LINE__)

/* Look-up, listing and setting. */
int ext4_xattr_lookup(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size);
ssize_t ext4_xattr_list_all(struct dentry *dentry, char *buffer, size_t buffer_size);
int ext4_xattr_set(struct inode *inode, int name_index, const char *name, const void *value, size_t value_len,
		   int flags);
int ext4_xattr_store_in_handle(handle_t *handle, struct inode *inode, int name_index, const char *name,
			       const void *value, size_t value_len, int flags);
int ext4_xattr_credits_for_set(struct inode *inode, size_t value_len, bool is_create, int *credits);
int ext4_xattr_count_set_credits(struct super_block *sb, struct inode *inode, struct buffer_head *block_bh,
				 size_t value_len, bool is_create);
int ext4_xattr_ibody_find(struct inode *inode, struct xattr_request *req, struct xattr_ibody_search *is);
int ext4_xattr_ibody_store(handle_t *handle, struct inode *inode, struct xattr_request *req,
			   struct xattr_ibody_search *is);
int ext4_xattr_ibody_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size);
int ext4_xattr_block_find(struct inode *inode, struct xattr_request *req, struct xattr_block_search *bs);
int ext4_xattr_block_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size);
int ext4_xattr_set_entry(struct xattr_request *req, struct xattr_search *s, handle_t *handle, struct inode *inode,
			 bool is_block);
int ext4_get_inode_usage(struct inode *inode, s64 *usage);

/* Shared blocks and EA inodes. Room in a handle for `credits` more blocks: extended, or
 * restarted after the buffer's changes so far (checksummed when it is a block) are dirtied. */
int ext4_xattr_ensure_credits(handle_t *handle, struct inode *inode, int credits, struct buffer_head *bh, bool dirty,
			      bool block_csum);
int ext4_xattr_block_set(handle_t *handle, struct inode *inode, struct xattr_request *req,
			 struct xattr_block_search *bs);
struct ext4_xattr_inode_array {
	u32 count;
	struct inode *inodes[];
};
void ext4_xattr_release_block(handle_t *handle, struct inode *inode, struct buffer_head *bh,
			      struct ext4_xattr_inode_array **ea_inode_array, int extra_credits);
int ext4_xattr_inode_iget(struct inode *parent, unsigned long ea_ino, u32 ea_inode_hash, struct inode **ea_inode);
int ext4_xattr_inode_get(struct inode *inode, struct ext4_xattr_disk_entry *entry, void *buffer, size_t size);
int ext4_xattr_inode_update_ref(handle_t *handle, struct inode *ea_inode, int ref_change);
int ext4_xattr_inode_find_or_create(handle_t *handle, struct inode *inode, const void *value, size_t value_len,
				    struct inode **ret_inode);
int ext4_xattr_delete_inode(handle_t *handle, struct inode *inode, struct ext4_xattr_inode_array **ea_inode_array,
			    int extra_credits);
void ext4_xattr_inode_evict(struct inode *inode);
void ext4_xattr_release_inode_list(struct ext4_xattr_inode_array *array);
u64 ext4_xattr_inode_get_ref(struct inode *ea_inode);
/* The owner pays for a value kept in an inode of its own: its length, rounded to clusters. */
void ext4_xattr_inode_charge(struct inode *owner, size_t len);
void ext4_xattr_inode_uncharge(struct inode *owner, struct inode *ea_inode, size_t len);
u32 ext4_xattr_inode_get_hash(struct inode *ea_inode);
/* Room for a larger extended part: attributes slide up, or move out to the block (never
 * the inline content's); under xattr_sem held for writing. */
int ext4_expand_extra_isize_ea(struct inode *inode, int new_extra_isize, struct ext4_disk_inode *raw,
			       handle_t *handle);
/* Growth of the extended part in a handle of its own; the location's reference is consumed. */
int ext4_expand_extra_isize(struct inode *inode, unsigned new_extra_isize, struct ext4_iloc *iloc);
int __ext4_expand_extra_isize(struct inode *inode, unsigned new_extra_isize, struct ext4_iloc *iloc, handle_t *handle,
			      int *no_expand);

/* ACLs and labels of new inodes. */
struct posix_acl;
struct posix_acl *ext4_acl_get(struct inode *inode, int type);
int ext4_set_acl(struct inode *inode, struct posix_acl *acl, int type);
int ext4_acl_store(handle_t *handle, struct inode *inode, int type, struct posix_acl *acl, int xattr_flags);
int ext4_acl_init_new(handle_t *handle, struct inode *inode, struct inode *dir);
int ext4_security_init_new(handle_t *handle, struct inode *inode, struct inode *dir, const struct qstr *qstr);
struct posix_acl *ext4_acl_decode(const void *value, size_t size);
void *ext4_acl_encode(const struct posix_acl *acl, size_t *size);
size_t ext4_acl_disk_size(int count);
int ext4_acl_disk_count(size_t size);
/* Inline content: capacity, the "data" entry found at load, copying out, page 0. */
int ext4_inline_xattr_room(struct inode *inode, struct ext4_disk_inode *raw);
int ext4_get_max_inline_size(struct inode *inode);
int ext4_find_inline_data_nolock(struct inode *inode);
int ext4_inline_copy_out(struct inode *inode, void *buffer, size_t len, struct ext4_disk_inode *raw);
struct page;
int ext4_inline_fill_page(struct inode *inode, struct page *page);
int ext4_inline_readpage(struct inode *inode, struct page *page);
struct ext4_dirent;
struct dir_context;
struct buffer_head *ext4_inline_find_entry(struct inode *dir, const struct qstr *name, struct ext4_dirent **res_dir,
					   int *has_inline, const struct fscrypt_name *digest = nullptr);
int ext4_read_inline_dir(struct file *file, struct dir_context *ctx, int *has_inline);
/* Whether an inline directory holds no live entry; damage answers "not empty". */
bool empty_inline_dir(struct inode *dir, int *has_inline);
/* Writing, growing, shrinking and removing inline content, conversion and reports. */
static inline bool ext4_has_inline_data(struct inode *inode)
{
	return (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL) && EXT4_I(inode)->i_inline_offset;
}
int ext4_inline_copy_in(struct inode *inode, struct ext4_disk_inode *raw, const void *buffer, loff_t pos, size_t len);
int ext4_create_inline_data(handle_t *handle, struct inode *inode, unsigned len);
int ext4_update_inline_data(handle_t *handle, struct inode *inode, unsigned len);
int ext4_inline_reserve(handle_t *handle, struct inode *inode, unsigned len);
int ext4_destroy_inline_data_nolock(handle_t *handle, struct inode *inode);
int ext4_inline_destroy(handle_t *handle, struct inode *inode);
void ext4_inline_restore(handle_t *handle, struct inode *inode, const void *content, unsigned len);
struct address_space;
int ext4_convert_inline_data_to_extent(struct address_space *mapping, struct inode *inode, unsigned flags);
/* 1: page 0 locked and the handle running for the write end; 0: use the block path. */
int ext4_try_to_write_inline_data(struct address_space *mapping, struct inode *inode, loff_t pos, unsigned len,
				  unsigned flags, struct page **pagep);
int ext4_write_inline_data_end(struct inode *inode, loff_t pos, unsigned len, unsigned copied, struct page *page);
/* The write end of both address-space tables: releases the page and stops the handle. */
int ext4_inline_write_end(struct inode *inode, loff_t pos, unsigned len, unsigned copied, struct page *page);
int ext4_convert_inline_data(struct inode *inode);
int ext4_convert_inline_dir(struct inode *dir);
int ext4_convert_inline_data_nolock(handle_t *handle, struct inode *inode, struct ext4_iloc *iloc);
/* Inline directories: creation, insertion (1 stored, 0 moved to block 0), deletion, and
 * the parent number as an entry whose inode field it is. */
void ext4_stretch_last_entry(void *area, unsigned old_size, unsigned new_size);
int ext4_inline_dir_create(handle_t *handle, struct inode *parent, struct inode *inode);
int ext4_inline_add_entry(handle_t *handle, const struct qstr *name, struct inode *dir, struct inode *inode);
int ext4_delete_inline_entry(handle_t *handle, struct inode *dir, struct ext4_dirent *de_del, struct buffer_head *bh,
			     int *has_inline);
struct buffer_head *ext4_inline_parent_entry(struct inode *inode, struct ext4_dirent **parent_de, int *retval);
int ext4_inline_data_truncate(struct inode *inode, int *has_inline);
struct iomap;
struct fiemap_extent_info;
int ext4_inline_iomap_report(struct inode *inode, struct iomap *iomap);
int ext4_inline_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, int *has_inline, u64 start, u64 len);
/* What a new inode's attributes may take of its creation handle. */
int ext4_new_inode_xattr_credits(struct super_block *sb);
__END_DECLS
