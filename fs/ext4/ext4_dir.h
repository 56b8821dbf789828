// Directories of ext4 volumes: the entry record, the checksum tail of leaf blocks, the hashed
// index's root, nodes and tails, the name hashes, and the calls the directory files share:
// the entry checker, block reads, the index walk, search, insertion and deletion, and the
// orphan list and inode allocator the name operations use.
#pragma once

#include <ombri/buffer_head.h>
#include <ombri/dcache.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fs.h>

#include "ext4_internal.h"

// Overlays on-disk directory records on buffer bytes, leaving multi-byte fields little-endian
// until an accessor converts them. A linear reader steps through a block by each entry's stored
// record length. An indexed lookup goes through dx_probe, which works with an array of frames, one
// per index level, that ext4_htree_next_block can move on and dx_release lets go. The feature bit
// and the inode flag together decide whether the index is used. Calls that change a journalled
// block take the caller's handle.
struct fscrypt_name;

struct ext4_dirent {
	__le32 inode;
	// Distance to the next entry, not the size of this name: it may include slack that a later
	// insertion can use. Read it through ext4_rec_len_from_disk, because a 65536-byte record does
	// not fit in 16 bits.
	__le16 rec_len;
	u8 name_len;
	u8 type_code;
	char name[EXT4_NAME_LEN];
};

// Laid out like a 12-byte entry with inode 0 and name length 0, so code that walks entries sees an
// unused record. The checksum sits at offset 8, where a name would begin.
struct ext4_dirent_tail {
	__le32 det_reserved_zero1;
	__le16 det_rec_len;
	u8 det_reserved_zero2;
	u8 det_reserved_ft;
	__le32 det_checksum;
};
// Lies well above EXT4_FT_MAX, so a tail's type byte cannot be confused with a file type code.
#define EXT4_FT_DIR_CSUM 0xDE
#define EXT4_DIR_TAIL_SIZE 12u

/* File type codes of entries. */
#define EXT4_FT_UNKNOWN 0
#define EXT4_FT_REG_FILE 1
#define EXT4_FT_DIR 2
#define EXT4_FT_CHRDEV 3
#define EXT4_FT_BLKDEV 4
#define EXT4_FT_FIFO 5
#define EXT4_FT_SOCK 6
#define EXT4_FT_SYMLINK 7
#define EXT4_FT_MAX 8

/* Hash kinds. */
#define DX_HASH_LEGACY 0
// Each signed kind from 0 to 2 has its unsigned twin three higher, for example 1 and 4. The twins
// differ in how name bytes of 0x80 and above are widened, so using the wrong one misplaces such
// names.
#define DX_HASH_HALF_MD4 1
#define DX_HASH_TEA 2
#define DX_HASH_LEGACY_UNSIGNED 3
#define DX_HASH_HALF_MD4_UNSIGNED 4
#define DX_HASH_TEA_UNSIGNED 5
#define DX_HASH_SIPHASH 6

// Largest non-negative 32-bit position, 0x7FFFFFFF. The unsigned constant keeps the shift by 31
// out of the sign bit.
#define EXT4_HTREE_EOF_32BIT ((1u << (32 - 1)) - 1)
#define EXT4_HTREE_EOF_64BIT ((1ull << (64 - 1)) - 1)

// Carries both sides of a hash call: hash_version and seed go in, hash and minor_hash come out.
// The seed is only pointed to, so it must outlive the call.
struct dx_hash_info {
	u32 hash;
	u32 minor_hash;
	int hash_version;
	const u32 *seed;
};

/* The hashed index. */
struct htree_root_info {
	__le32 info_zero;
	u8 hash_kind;
	u8 info_size;
	// Counts index levels below the root; at 0 the root's entries point straight at leaf blocks.
	u8 index_depth;
	u8 info_flags;
};
struct htree_entry {
	__le32 hash;
	__le32 block;
};
// Occupies the four bytes of the first htree_entry's hash. That entry needs no stored key, since
// it covers everything below the second entry's hash.
struct htree_count_limit {
	__le16 limit;
	__le16 count;
};
// Eight bytes, the size of one htree_entry, so making room for it costs an index block one entry
// slot.
struct htree_tail {
	__le32 tail_reserved;
	__le32 tail_checksum;
};
// Both entry pointers lead into the buffer's data, so they are valid only while bh is held.
struct htree_frame {
	struct buffer_head *bh;
	struct htree_entry *entries;
	struct htree_entry *at;
};
#define EXT4_HTREE_LEVEL_COMPAT 2
#define EXT4_HTREE_LEVEL 3
#define EXT4_DIR_LINK_MAX 65000u
#define EXT4_LINK_MAX 65000u

/* The internal "bad index" result: fall back to linear reading. Never reaches user space. */
#define ERR_BAD_DX_DIR (-(MAX_ERRNO - 1))

/* Runtime state: a name was added to this inode (fsync looks at it). */
#define EXT4_STATE_NEWENTRY 10
/* A fresh inode: its record is written from zero the first time. */
#define EXT4_STATE_NEW 11
/* The on-disk orphan chain is being replayed at mount. */
#define EXT4_ORPHAN_FS 0x0004

enum dirblock_kind { EITHER = 0, INDEX = 1, DIRENT = 2, DIRENT_HTREE = 3 };

// A 64K block stores its full length as 65535 or 0. Neither can be an ordinary length there, since
// records are multiples of 4 and not empty. In a smaller block 0 is returned as it stands, and a
// walking loop must reject it or it would never advance.
static inline unsigned ext4_rec_len_from_disk(__le16 dlen, unsigned blocksize)
{
	unsigned len = le16_to_cpu(dlen);
	if (blocksize >= 65536 && (len == 65535 || len == 0))
		return blocksize;
	return len;
}
// A length of 65536 would be cut to 0 by the cast, so it is written as 65535. Other lengths must
// already fit in 16 bits.
static inline __le16 ext4_rec_len_to_disk(unsigned len, unsigned blocksize)
{
	if (blocksize >= 65536 && len == blocksize)
		return cpu_to_le16(65535);
	return cpu_to_le16((u16)len);
}
// Does no bounds check: the record length must have been checked first, and the caller compares
// the result with the block's end.
static inline struct ext4_dirent *ext4_next_entry(struct ext4_dirent *p, unsigned long blocksize)
{
	return (struct ext4_dirent *)((char *)p + ext4_rec_len_from_disk(p->rec_len, (unsigned)blocksize));
}
/* The bytes a name of `len` needs (no directory of this kind stores hashes in entries). */
static inline unsigned ext4_dirent_space(unsigned len) { return (len + 8 + 3) & ~3u; }
static inline bool ext4_has_dir_index(struct super_block *sb)
{
	return ext4_has_compat(sb, EXT4_FEATURE_COMPAT_DIR_INDEX);
}
// Both tests matter: an inode can keep its index flag on a volume whose feature is off, and is
// then read linearly.
static inline bool ext4_dir_indexed(struct inode *dir)
{
	return ext4_has_dir_index(dir->i_sb) && (ext4_inode_flags(dir) & EXT4_INDEX_FL);
}
static inline bool ext4_has_filetype(struct super_block *sb)
{
	return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_DIRENT_TYPE);
}
static inline void ext4_set_inode_flag(struct inode *inode, u32 fl) { EXT4_I(inode)->i_flag_bits |= fl; }
// Widening before the complement keeps any bits above 31. A 32-bit complement would be
// zero-extended and clear them.
static inline void ext4_clear_inode_flag(struct inode *inode, u32 fl) { EXT4_I(inode)->i_flag_bits &= ~(unsigned long)fl; }
static inline bool ext4_dirsync(struct inode *dir)
{
	return IS_SYNC(dir) || (dir->i_sb->s_flags & SB_DIRSYNC) || (dir->i_flags & S_DIRSYNC);
}
// A reader that resumes at a saved offset compares versions to learn that entries may have moved
// under it.
static inline void ext4_inc_dir_version(struct inode *dir) { atomic64_inc(&dir->i_version); }
static inline u64 ext4_dir_version(struct inode *dir) { return (u64)atomic64_read(&dir->i_version); }

__BEGIN_DECLS
extern const struct address_space_operations ext4_journalled_aops;

/* Hashes. */
int __ext4fs_dirhash(const struct inode *dir, const char *name, int len, struct dx_hash_info *hinfo);
int ext4_dirhash_name(const struct inode *dir, const char *name, int len, struct dx_hash_info *hinfo);
void ext4_dir_hash_setup(struct inode *dir, struct dx_hash_info *hinfo, int kind);

/* Entries and blocks. */
unsigned char ext4_type_of_mode(umode_t mode);
unsigned char ext4_dtype_of(struct super_block *sb, unsigned char type_code);
int __ext4_check_entry(const char *function, unsigned int line, struct inode *dir, struct file *filp,
		       struct ext4_dirent *de, struct buffer_head *bh, char *buf, int size, unsigned int offset);
#define ext4_check_entry(dir, filp, de, bh, buf, size, offset) \
	__ext4_check_entry(__func__, __LINE__, (dir), (filp), (de), (bh), (buf), (size), (offset))
int ext4_check_all_de(struct inode *dir, struct buffer_head *bh, void *buf, int buf_size);
struct buffer_head *__ext4_load_dir_block(struct inode *dir, u32 block, enum dirblock_kind kind,
					  const char *func, unsigned int line);
#define ext4_load_dir_block(dir, block, kind) __ext4_load_dir_block((dir), (block), (kind), __func__, __LINE__)
int ext4_dirblock_csum_verify(struct inode *dir, struct buffer_head *bh);
void ext4_init_dirent_tail(struct buffer_head *bh, unsigned blocksize);
int ext4_handle_dirty_dirblock(handle_t *handle, struct inode *dir, struct buffer_head *bh);
// Index blocks and leaf blocks have differently shaped tails, so a changed block must go through
// the call that matches its form.
int ext4_handle_dirty_dx_node(handle_t *handle, struct inode *dir, struct buffer_head *bh);
unsigned ext4_dx_root_limit(struct inode *dir);
unsigned ext4_dx_node_limit(struct inode *dir);
int ext4_dx_csum_verify(struct inode *dir, struct ext4_dirent *de);
int ext4_has_dir_csum(struct super_block *sb);
struct htree_frame *dx_probe(const struct qstr *name, struct inode *dir, struct dx_hash_info *hinfo,
			     struct htree_frame *frames);
void dx_release(struct htree_frame *frames);
// Names with equal hashes can spill into the next leaf. The low bit of that leaf's index key marks
// the continuation, so a lookup that misses must try it too.
int ext4_htree_next_block(struct inode *dir, u32 hash, struct htree_frame *frame, struct htree_frame *frames,
			  u32 *start_hash);
struct htree_entry *dx_get_entries_of(struct inode *dir, struct buffer_head *bh, unsigned *count,
				      unsigned *limit);
u32 dx_entry_block(const struct htree_entry *e);
u32 dx_entry_hash(const struct htree_entry *e);
int ext4_search_dir(struct buffer_head *bh, char *search_buf, int buf_size, struct inode *dir,
		    const struct qstr *name, unsigned int offset, struct ext4_dirent **res_dir,
		    const struct fscrypt_name *digest = nullptr);
struct buffer_head *ext4_find_name(struct inode *dir, const struct qstr *name, struct ext4_dirent **res_dir);

/* Changes. */
int ext4_add_entry(handle_t *handle, struct dentry *dentry, struct inode *inode);
// Finds an entry with enough slack; ext4_place_entry then splits it. For example, a 5-byte name
// needs 16 bytes, so a 40-byte record leaves 24, room for a name of up to 16. Neither call takes a
// handle, so journal access to the block is the caller's job between them.
int ext4_find_dest_de(struct inode *dir, struct buffer_head *bh, char *buf, int buf_size, const struct qstr *name,
		      struct ext4_dirent **dest);
void ext4_place_entry(struct inode *dir, struct inode *inode, struct ext4_dirent *de, int buf_size,
		      const struct qstr *name);
int ext4_add_name(handle_t *handle, struct inode *dir, const struct qstr *name, struct inode *inode);
int ext4_delete_entry(handle_t *handle, struct inode *dir, struct ext4_dirent *de_del, struct buffer_head *bh);
int ext4_generic_delete_entry(struct inode *dir, struct ext4_dirent *de_del, struct buffer_head *bh, void *entry_buf,
			      int buf_size, int csum_size);
bool ext4_empty_dir(struct inode *inode);
int ext4_fill_new_dir(handle_t *handle, struct inode *dir, struct inode *inode);
/* "." and ".." (its record `dotdot_len` long) at the start of a directory block; the "..". */
struct ext4_dirent *ext4_make_dot_entries(struct inode *inode, char *block, __le32 parent, unsigned dotdot_len);
void ext4_dir_link_inc(struct inode *inode);
void ext4_dir_link_drop(struct inode *inode);
struct buffer_head *ext4_append(handle_t *handle, struct inode *inode, u32 *block);

/* The orphan list. */
int ext4_orphan_add(handle_t *handle, struct inode *inode);
// Inodes still listed after a crash are the ones whose delete or truncate ext4_orphan_cleanup has
// to finish at mount.
int ext4_orphan_del(handle_t *handle, struct inode *inode);
void ext4_orphan_cleanup(struct super_block *sb, struct ext4_disk_super *es);

/* Inode numbers. */
struct inode *__ext4_new_inode(handle_t *handle, struct inode *dir, umode_t mode, const struct qstr *qstr,
			       u32 goal, u32 i_flags, int handle_type, int nblocks);
void ext4_free_inode(handle_t *handle, struct inode *inode);
struct buffer_head *ext4_read_inode_bitmap(struct super_block *sb, u32 group);
struct inode *ext4_orphan_get(struct super_block *sb, unsigned long ino);
int ext4_init_inode_table(struct super_block *sb, u32 group, int barrier);

/* Files. */
void ext4_set_aops(struct inode *inode);
int ext4_truncate(struct inode *inode);
int ext4_setattr(struct dentry *dentry, struct iattr *attr);
int ext4_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags);
int ext4_sync_file(struct file *file, loff_t start, loff_t end, int datasync);
__END_DECLS

struct export_operations;
// Stands outside the declaration block, so it states its C linkage itself.
extern "C" const struct export_operations ext4_export_ops;
