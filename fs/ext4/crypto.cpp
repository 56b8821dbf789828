// What file-based encryption calls on ext4: the context kept as the "c" attribute of the
// encryption index, its store (in the creating handle, or in a handle of its own for the
// policy ioctl), the volume's widths and stable inode numbers, and the test policy.
#include <ombri/bio.h>
#include <ombri/buffer_head.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fs.h>
#include <ombri/fscrypt.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/quotaops.h>
#include <ombri/sched/mm.h>

#include "ext4_dir.h"
#include "ext4_extents.h"
#include "ext4_internal.h"
#include "ext4_io.h"
#include "xattr.h"

namespace {

constexpr char ctx_name[] = "c";
constexpr u32 stable_inode_numbers = 0x0800;

int ext4_get_context(struct inode *inode, void *ctx, size_t len)
{
	return ext4_xattr_lookup(inode, EXT4_XATTR_INDEX_ENCRYPTION, ctx_name, ctx, len);
}

void mark_encrypted(struct inode *inode)
{
	set_bit(__builtin_ctz(EXT4_ENCRYPT_FL), &EXT4_I(inode)->i_flag_bits);
	ext4_sync_vfs_flags(inode);
}

int ext4_set_context(struct inode *inode, const void *ctx, size_t len, void *fs_data)
{
	// The root stays readable by everyone who mounts the volume.
	if (inode->i_ino == EXT4_ROOT_INO)
		return -EPERM;
	if (ext4_has_inline_data(inode)) {
		int err = ext4_convert_inline_data(inode);
		if (err)
			return err;
	}
	if (fs_data) {
		handle_t *handle = (handle_t *)fs_data;
		int err = ext4_xattr_store_in_handle(handle, inode, EXT4_XATTR_INDEX_ENCRYPTION, ctx_name, ctx, len, 0);
		if (!err) {
			mark_encrypted(inode);
			ext4_clear_inode_state(inode, EXT4_STATE_INLINE_CANDIDATE);
		}
		return err;
	}
	int err = dquot_initialize(inode);
	if (err)
		return err;
	int retries = 0;
	for (;;) {
		int credits;
		err = ext4_xattr_credits_for_set(inode, len, true, &credits);
		if (err)
			return err;
		handle_t *handle = ext4_journal_start(inode, EXT4_HT_MISC, credits);
		if (IS_ERR(handle))
			return (int)PTR_ERR(handle);
		unsigned nofs = memalloc_nofs_save();
		err = ext4_xattr_store_in_handle(handle, inode, EXT4_XATTR_INDEX_ENCRYPTION, ctx_name, ctx, len, 0);
		memalloc_nofs_restore(nofs);
		if (!err) {
			mark_encrypted(inode);
			err = ext4_mark_inode_dirty(handle, inode);
			if (err)
				ext4_inode_error(inode, "Failed to mark inode dirty");
		}
		int stop = ext4_journal_stop(handle);
		if (err == -ENOSPC && ext4_should_retry_alloc(inode->i_sb, &retries))
			continue;
		return err ? err : stop;
	}
}

const union fscrypt_context *ext4_get_dummy_context(struct super_block *sb)
{
	return EXT4_SB(sb)->dummy_enc.ctx;
}

bool ext4_has_stable_inodes(struct super_block *sb) { return ext4_has_compat(sb, stable_inode_numbers); }

void ext4_get_ino_and_lblk_bits(struct super_block *, int *ino_bits, int *lblk_bits)
{
	*ino_bits = 32;
	*lblk_bits = 32;
}

bool ext4_inline_crypt_enabled(struct super_block *sb) { return EXT4_SB(sb)->mount_opt & EXT4_MOUNT_INLINECRYPT; }

} // namespace

const struct fscrypt_operations ext4_crypt_ops = {
	.flags = 0,
	.key_prefix = "ext4:",
	.get_context = ext4_get_context,
	.set_context = ext4_set_context,
	.get_dummy_context = ext4_get_dummy_context,
	.empty_dir = ext4_empty_dir,
	.max_namelen = 255,
	.has_stable_inodes = ext4_has_stable_inodes,
	.get_ino_and_lblk_bits = ext4_get_ino_and_lblk_bits,
	.inline_crypt_enabled = ext4_inline_crypt_enabled,
	.get_num_devices = nullptr,
	.get_devices = nullptr,
};

// Encrypted symbolic links: the body (length, ciphertext, NUL) lives in the block area of
// a fast link or in block 0 of a slow one; fscrypt shows the target or its no-key form.
namespace {

const char *encrypted_fast_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	return fscrypt_get_symlink(inode, EXT4_I(inode)->i_map_area, sizeof(EXT4_I(inode)->i_map_area), done);
}

const char *encrypted_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	struct buffer_head *bh = ext4_read_block(nullptr, inode, 0, 0);
	if (IS_ERR(bh))
		return (const char *)bh;
	if (!bh) {
		ext4_inode_error(inode, "bad symlink.");
		return (const char *)ERR_PTR(-EFSCORRUPTED);
	}
	const char *link = fscrypt_get_symlink(inode, bh->b_data, inode->i_sb->s_blocksize, done);
	brelse(bh);
	return link;
}

int encrypted_symlink_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	ext4_getattr(path, stat, request_mask, query_flags);
	return fscrypt_symlink_getattr(path, stat);
}

} // namespace

extern "C" {

const struct inode_operations ext4_encrypted_symlink_inode_operations = {
	.get_link = encrypted_get_link,
	.setattr = ext4_setattr,
	.getattr = encrypted_symlink_getattr,
	.listxattr = ext4_xattr_list_all,
};
const struct inode_operations ext4_encrypted_fast_symlink_inode_operations = {
	.get_link = encrypted_fast_get_link,
	.setattr = ext4_setattr,
	.getattr = encrypted_symlink_getattr,
	.listxattr = ext4_xattr_list_all,
};

// A new inode in an encrypted directory needs the directory's key: its name and its own
// context come from it.
int ext4_encrypted_create_check(struct inode *dir, umode_t mode)
{
	(void)mode;
	if (!(dir->i_flags & S_ENCRYPTED))
		return 0;
	int err = fscrypt_get_encryption_info(dir);
	if (err)
		return err;
	return dir->i_crypt_info ? 0 : -ENOKEY;
}

// Whether a file's blocks are ciphertext on the disk: its reads, partial writes and zeroing
// take the paths below, on whichever side the cipher work is done.
bool ext4_encrypted_contents(const struct inode *inode)
{
	return (inode->i_flags & S_ENCRYPTED) && S_ISREG(inode->i_mode);
}

// Whether a file's blocks go through fscrypt's software path: every encrypted regular file
// not on the inline path, with or without its key (without it, its I/O fails).
bool ext4_fs_layer_crypto(struct inode *inode)
{
	return (inode->i_flags & S_ENCRYPTED) && S_ISREG(inode->i_mode) && !fscrypt_inode_uses_inline_crypto(inode);
}

// Brings a locked page of an encrypted file up to date from disk, block by block, decrypting
// what it reads (or having the storage's inline encryption decrypt it); buffers already up to date (data not yet written) stay as they are, and
// holes, delayed and unwritten blocks read as zeroes. The page stays locked.
int ext4_read_encrypted_page(struct inode *inode, struct page *page)
{
	if (PageUptodate(page))
		return 0;
	const unsigned bs = i_blocksize(inode), bits = inode->i_blkbits;
	if (!page_has_buffers(page))
		create_empty_buffers(page, bs, 0);
	if (!inode->i_crypt_info)
		return -ENOKEY;
	struct buffer_head *head = page_buffers(page), *bh = head;
	u32 lblk = (u32)((u64)page->index << (PAGE_SHIFT - bits));
	const u64 end_block = ((u64)i_size_read(inode) + bs - 1) >> bits;
	unsigned off = 0;
	int err = 0;
	do {
		if (buffer_uptodate(bh))
			continue;
		u8 *at = (u8 *)page_address(page) + off;
		struct ext4_map_blocks map = {};
		int ret = 0;
		if (lblk < end_block) {
			map.m_lblk = lblk;
			map.m_len = 1;
			ret = ext4_map_blocks(nullptr, inode, &map, 0);
		}
		if (ret < 0) {
			err = ret;
			break;
		}
		if (ret == 0 || !(map.m_flags & EXT4_MAP_MAPPED) || (map.m_flags & EXT4_MAP_UNWRITTEN)) {
			memset(at, 0, bs);
			set_buffer_uptodate(bh);
			continue;
		}
		struct bio *bio = bio_alloc(GFP_NOFS, 1);
		bio_set_dev(bio, inode->i_sb->s_bdev);
		bio->bi_iter.bi_sector = (sector_t)map.m_pblk << (bits - 9);
		bio->bi_opf = REQ_OP_READ;
		fscrypt_set_bio_crypt_ctx(bio, inode, lblk, GFP_NOFS);
		bio_add_page(bio, page, bs, off);
		err = submit_bio_wait(bio);
		bio_put(bio);
		if (!err && !fscrypt_inode_uses_inline_crypto(inode))
			err = fscrypt_decrypt_block_inplace(inode, page, bs, off, lblk);
		if (err)
			break;
		set_buffer_uptodate(bh);
	} while (off += bs, lblk++, (bh = bh->b_this_page) != head);
	if (!err)
		SetPageUptodate(page);
	return err;
}

// Zeroes [from, from + length) of one block of an encrypted file through the page cache:
// the page is read and decrypted first, so that the rest of the block survives, and the
// block is written again (encrypted) when it holds data on disk or delayed.
int ext4_encrypted_zero_range(struct inode *inode, loff_t from, unsigned length)
{
	if (!length)
		return 0;
	const unsigned bs = i_blocksize(inode);
	const unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
	struct page *page = grab_cache_page(inode->i_mapping, (pgoff_t)(from >> PAGE_SHIFT));
	if (!page)
		return -ENOMEM;
	int err = ext4_read_encrypted_page(inode, page);
	if (!err) {
		struct buffer_head *bh = page_buffers(page);
		sector_t iblock = ((sector_t)page->index << (PAGE_SHIFT - inode->i_blkbits));
		for (unsigned pos = bs; offset >= pos; pos += bs) {
			bh = bh->b_this_page;
			iblock++;
		}
		if (!buffer_mapped(bh))
			err = ext4_get_block_create(inode, iblock, bh, 0);
		memset((u8 *)page_address(page) + offset, 0, length);
		if (!err && (buffer_mapped(bh) || buffer_delay(bh)) && !buffer_unwritten(bh))
			mark_buffer_dirty(bh);
	}
	unlock_page(page);
	put_page(page);
	return err;
}

// block_write_begin for an encrypted file: a page the write covers only in part is read
// and decrypted first, so that the generic step never reads ciphertext into it.
int ext4_encrypted_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
			       struct page **pagep, get_block_t *get_block)
{
	struct page *page = grab_cache_page_write_begin(mapping, (pgoff_t)(pos >> PAGE_SHIFT), flags);
	if (!page)
		return -ENOMEM;
	int err = len < PAGE_SIZE ? ext4_read_encrypted_page(mapping->host, page) : 0;
	if (!err)
		err = __block_write_begin(page, pos, len, get_block);
	if (err) {
		unlock_page(page);
		put_page(page);
		page = nullptr;
	}
	*pagep = page;
	return err;
}

} // extern "C"
