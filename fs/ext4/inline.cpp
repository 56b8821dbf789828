// Inline content: a small file or directory whose bytes live in its inode record, the first
// 60 in the block area and the rest in the value of the in-inode attribute "data" of index
// 7. The capacity an inode can offer, finding that attribute when the inode is loaded,
// reading file content into page 0, and looking names up in and listing an inline
// directory (its parent's number, then one entry chain in each of the two areas).
#include "xattr.h"
#include "ext4_dir.h"

#include <ombri/slab.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/string.h>

#define EXT4_MIN_INLINE_DATA_SIZE 60u
#define EXT4_INLINE_ENTRY_LEN 20u /* an entry for the 4-byte name "data" */

namespace {

const char kDataName[] = "data";

// The in-inode entry of the "data" attribute of a record, or null.
struct ext4_xattr_disk_entry *find_data_entry(struct inode *inode, struct ext4_disk_inode *raw)
{
	struct ext4_xattr_ibody_header *hdr = ext4_xattr_ibody_hdr(inode, raw);
	void *end = ext4_xattr_ibody_end(inode, raw);
	if (le32_to_cpu(hdr->xi_magic) != EXT4_XATTR_MAGIC)
		return nullptr;
	for (auto *e = (struct ext4_xattr_disk_entry *)(hdr + 1); !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
		if ((char *)ext4_xattr_next(e) + sizeof(u32) > (char *)end)
			return nullptr;
		if (e->xe_name_index == EXT4_XATTR_INDEX_SYSTEM_DATA && e->xe_name_len == 4 &&
		    !memcmp(e->xe_name, kDataName, 4))
			return e;
	}
	return nullptr;
}

} // namespace

extern "C" {

int ext4_inline_xattr_room(struct inode *inode, struct ext4_disk_inode *raw)
{
	unsigned size = (unsigned)EXT4_SB(inode->i_sb)->inode_size;
	unsigned extra = EXT4_I(inode)->i_extra_isize;
	if (!extra || size < EXT4_GOOD_OLD_INODE_SIZE + extra + 8)
		return 0;
	int limit = (int)(size - EXT4_GOOD_OLD_INODE_SIZE - extra - 4);
	if (!ext4_test_inode_state(inode, EXT4_STATE_IN_INODE_XATTRS))
		return ((limit - 24) / 4) * 4 > 0 ? ((limit - 24) / 4) * 4 : 0;
	struct ext4_xattr_ibody_header *hdr = ext4_xattr_ibody_hdr(inode, raw);
	void *end = ext4_xattr_ibody_end(inode, raw);
	int walked = 0;
	struct ext4_xattr_disk_entry *data = nullptr;
	for (auto *e = (struct ext4_xattr_disk_entry *)(hdr + 1); !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
		if ((char *)ext4_xattr_next(e) + sizeof(u32) > (char *)end)
			return 0;
		if (!e->xe_value_inum && e->xe_value_size && le16_to_cpu(e->xe_value_offs) < limit)
			limit = le16_to_cpu(e->xe_value_offs);
		if (e->xe_name_index == EXT4_XATTR_INDEX_SYSTEM_DATA && e->xe_name_len == 4 &&
		    !memcmp(e->xe_name, kDataName, 4))
			data = e;
		walked += (int)ext4_xattr_entry_len(e->xe_name_len);
	}
	int free_space = limit - walked - 4;
	if (data && EXT4_I(inode)->i_inline_offset)
		return free_space + (int)ext4_xattr_pad(le32_to_cpu(data->xe_value_size));
	free_space -= (int)EXT4_INLINE_ENTRY_LEN;
	return free_space >= 4 ? free_space / 4 * 4 : 0;
}

int ext4_get_max_inline_size(struct inode *inode)
{
	if (!EXT4_I(inode)->i_extra_isize)
		return 0;
	struct ext4_iloc iloc;
	if (ext4_get_inode_loc(inode, &iloc)) {
		ext4_inode_error(inode, "can't get inode location %lu", inode->i_ino);
		return 0;
	}
	down_read(&EXT4_I(inode)->xattr_sem);
	int room = ext4_inline_xattr_room(inode, ext4_raw_inode_of(&iloc));
	up_read(&EXT4_I(inode)->xattr_sem);
	brelse(iloc.bh);
	return room ? room + (int)EXT4_MIN_INLINE_DATA_SIZE : 0;
}

int ext4_find_inline_data_nolock(struct inode *inode)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	if (!ei->i_extra_isize || !ext4_xattr_has_ibody(inode))
		return 0;
	struct ext4_iloc iloc;
	int err = ext4_get_inode_loc(inode, &iloc);
	if (err)
		return err;
	struct xattr_request req = {EXT4_XATTR_INDEX_SYSTEM_DATA, kDataName, nullptr, 0, false};
	struct xattr_ibody_search is = {};
	is.s.not_found = -ENODATA;
	is.iloc = iloc;
	err = ext4_xattr_ibody_find(inode, &req, &is);
	if (!err && !is.s.not_found) {
		if (is.s.here->xe_value_inum) {
			ext4_inode_error(inode, "inline data xattr refers to an external xattr inode");
			err = -EFSCORRUPTED;
		} else {
			ei->i_inline_offset = (u16)((u8 *)is.s.here - (u8 *)ext4_raw_inode_of(&iloc));
			ei->i_inline_bytes = (u16)(EXT4_MIN_INLINE_DATA_SIZE + le32_to_cpu(is.s.here->xe_value_size));
			ext4_set_inode_state(inode, EXT4_STATE_INLINE_CANDIDATE);
		}
	}
	brelse(iloc.bh);
	return err;
}

int ext4_inline_copy_out(struct inode *inode, void *buffer, size_t len, struct ext4_disk_inode *raw)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	BUG_ON(len > ei->i_inline_bytes);
	size_t first = len < EXT4_MIN_INLINE_DATA_SIZE ? len : EXT4_MIN_INLINE_DATA_SIZE;
	memcpy(buffer, raw->di_block_area, first);
	size_t copied = first;
	if (len > first) {
		struct ext4_xattr_disk_entry *e = find_data_entry(inode, raw);
		if (!e)
			return (int)copied;
		size_t rest = len - first;
		size_t vsize = le32_to_cpu(e->xe_value_size);
		if (rest > vsize)
			rest = vsize;
		u8 *value = (u8 *)(ext4_xattr_ibody_hdr(inode, raw) + 1) + le16_to_cpu(e->xe_value_offs);
		if (value + rest > (u8 *)ext4_xattr_ibody_end(inode, raw))
			return (int)copied;
		memcpy((u8 *)buffer + first, value, rest);
		copied += rest;
	}
	return (int)copied;
}

int ext4_inline_fill_page(struct inode *inode, struct page *page)
{
	BUG_ON(page->index);
	BUG_ON(!EXT4_I(inode)->i_inline_offset);
	struct ext4_iloc iloc;
	int err = ext4_get_inode_loc(inode, &iloc);
	if (err)
		return err;
	size_t len = (size_t)i_size_read(inode);
	if (len > EXT4_I(inode)->i_inline_bytes)
		len = EXT4_I(inode)->i_inline_bytes;
	u8 *kaddr = (u8 *)page_address(page);
	int got = ext4_inline_copy_out(inode, kaddr, len, ext4_raw_inode_of(&iloc));
	memset(kaddr + got, 0, PAGE_SIZE - (size_t)got);
	SetPageUptodate(page);
	brelse(iloc.bh);
	return got;
}

int ext4_inline_readpage(struct inode *inode, struct page *page)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	int ret = 0;
	down_read(&ei->xattr_sem);
	if (!(ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL) || !ei->i_inline_offset) {
		up_read(&ei->xattr_sem);
		return -EAGAIN;
	}
	if (!page->index) {
		ret = ext4_inline_fill_page(inode, page);
	} else if (!PageUptodate(page)) {
		memset(page_address(page), 0, PAGE_SIZE);
		SetPageUptodate(page);
	}
	up_read(&ei->xattr_sem);
	unlock_page(page);
	return ret >= 0 ? 0 : ret;
}

struct buffer_head *ext4_inline_find_entry(struct inode *dir, const struct qstr *name, struct ext4_dirent **res_dir,
					   int *has_inline)
{
	struct ext4_inode_info *ei = EXT4_I(dir);
	struct ext4_iloc iloc;
	if (ext4_get_inode_loc(dir, &iloc))
		return nullptr;
	down_read(&ei->xattr_sem);
	struct buffer_head *found = nullptr;
	if (!(ext4_inode_flags(dir) & EXT4_INLINE_DATA_FL) || !ei->i_inline_offset) {
		*has_inline = 0;
		goto out;
	}
	{
		struct ext4_disk_inode *raw = ext4_raw_inode_of(&iloc);
		unsigned at = (unsigned)((char *)raw->di_block_area - iloc.bh->b_data) + 4;
		int r = ext4_search_dir(iloc.bh, (char *)raw->di_block_area + 4, (int)EXT4_MIN_INLINE_DATA_SIZE - 4, dir,
					name, at, res_dir);
		if (r == 0 && ei->i_inline_bytes > EXT4_MIN_INLINE_DATA_SIZE) {
			struct ext4_xattr_disk_entry *e = find_data_entry(dir, raw);
			u8 *value = e ? (u8 *)(ext4_xattr_ibody_hdr(dir, raw) + 1) + le16_to_cpu(e->xe_value_offs) : nullptr;
			int size = ei->i_inline_bytes - (int)EXT4_MIN_INLINE_DATA_SIZE;
			if (value && value + size <= (u8 *)ext4_xattr_ibody_end(dir, raw))
				r = ext4_search_dir(iloc.bh, (char *)value, size, dir, name,
						    (unsigned)((char *)value - iloc.bh->b_data), res_dir);
		}
		if (r == 1) {
			found = iloc.bh;
			iloc.bh = nullptr;
		}
	}
out:
	up_read(&ei->xattr_sem);
	brelse(iloc.bh);
	return found;
}

int ext4_read_inline_dir(struct file *file, struct dir_context *ctx, int *has_inline)
{
	struct inode *inode = file_inode(file);
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct ext4_iloc iloc;
	int err = ext4_get_inode_loc(inode, &iloc);
	if (err)
		return err;
	down_read(&ei->xattr_sem);
	if (!(ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL) || !ei->i_inline_offset) {
		up_read(&ei->xattr_sem);
		brelse(iloc.bh);
		*has_inline = 0;
		return 0;
	}
	int cap = ei->i_inline_bytes;
	char *buf = (char *)kmalloc((size_t)cap, GFP_NOFS);
	if (!buf) {
		up_read(&ei->xattr_sem);
		brelse(iloc.bh);
		return -ENOMEM;
	}
	int got = ext4_inline_copy_out(inode, buf, (size_t)cap, ext4_raw_inode_of(&iloc));
	up_read(&ei->xattr_sem);
	brelse(iloc.bh);
	if (got < cap)
		memset(buf + got, 0, (size_t)(cap - got));
	// Positions: "." at 0, ".." at 12, an entry at content offset b at b + 20.
	const loff_t dot_dot = 12, first = 24, end = cap + 20;
	if (file->f_version != ext4_dir_version(inode)) {
		loff_t pos = 0;
		while (pos < end && pos < ctx->pos) {
			if (pos == 0) {
				pos = dot_dot;
				continue;
			}
			if (pos == dot_dot) {
				pos = first;
				continue;
			}
			auto *de = (struct ext4_dirent *)(buf + pos - 20);
			unsigned rlen = le16_to_cpu(de->rec_len);
			if (pos - 20 + 8 > cap || rlen < 12)
				break;
			pos += rlen;
		}
		ctx->pos = pos;
		file->f_version = ext4_dir_version(inode);
	}
	unsigned parent = le32_to_cpu(*(const __le32 *)buf);
	while (ctx->pos < end) {
		if (ctx->pos == 0) {
			if (!dir_emit(ctx, ".", 1, inode->i_ino, DT_DIR))
				goto done;
			ctx->pos = dot_dot;
			continue;
		}
		if (ctx->pos == dot_dot) {
			if (!dir_emit(ctx, "..", 2, parent, DT_DIR))
				goto done;
			ctx->pos = first;
			continue;
		}
		{
			// Each area is checked on its own, as no entry spans the two.
			int off = (int)(ctx->pos - 20);
			bool second = off >= (int)EXT4_MIN_INLINE_DATA_SIZE;
			char *area = second ? buf + EXT4_MIN_INLINE_DATA_SIZE : buf;
			int area_size = second ? cap - (int)EXT4_MIN_INLINE_DATA_SIZE : (int)EXT4_MIN_INLINE_DATA_SIZE;
			int in_area = second ? off - (int)EXT4_MIN_INLINE_DATA_SIZE : off;
			auto *de = (struct ext4_dirent *)(area + in_area);
			if (ext4_check_entry(inode, file, de, nullptr, area, area_size, (unsigned)in_area))
				goto done;
			if (de->inode && !dir_emit(ctx, de->name, de->name_len, le32_to_cpu(de->inode),
						   ext4_dtype_of(inode->i_sb, de->type_code)))
				goto done;
			ctx->pos += le16_to_cpu(de->rec_len);
		}
	}
done:
	kfree(buf);
	return 0;
}

bool empty_inline_dir(struct inode *dir, int *has_inline)
{
	struct ext4_inode_info *ei = EXT4_I(dir);
	struct ext4_iloc iloc;
	int err = ext4_get_inode_loc(dir, &iloc);
	if (err) {
		// Entries that were never read may name live inodes: not empty.
		ext4_inode_error(dir, "error %d getting inode %lu block", err, dir->i_ino);
		return false;
	}
	bool empty = true;
	down_read(&ei->xattr_sem);
	if (!(ext4_inode_flags(dir) & EXT4_INLINE_DATA_FL) || !ei->i_inline_offset) {
		*has_inline = 0;
		goto out;
	}
	{
		struct ext4_disk_inode *raw = ext4_raw_inode_of(&iloc);
		int cap = ei->i_inline_bytes;
		char *buf = (char *)kmalloc((size_t)cap, GFP_NOFS);
		if (!buf) {
			empty = false;
			goto out;
		}
		int got = ext4_inline_copy_out(dir, buf, (size_t)cap, raw);
		if (got < cap)
			memset(buf + got, 0, (size_t)(cap - got));
		if (!le32_to_cpu(*(const __le32 *)buf)) {
			ext4_warn(dir->i_sb, "bad inline directory (dir #%lu) - no `..'", dir->i_ino);
			empty = false;
		}
		for (int off = 4; empty && off < cap;) {
			bool second = off >= (int)EXT4_MIN_INLINE_DATA_SIZE;
			char *area = second ? buf + EXT4_MIN_INLINE_DATA_SIZE : buf;
			int area_size = second ? cap - (int)EXT4_MIN_INLINE_DATA_SIZE : (int)EXT4_MIN_INLINE_DATA_SIZE;
			int in_area = second ? off - (int)EXT4_MIN_INLINE_DATA_SIZE : off;
			auto *de = (struct ext4_dirent *)(area + in_area);
			if (ext4_check_entry(dir, nullptr, de, nullptr, area, area_size, (unsigned)in_area)) {
				ext4_warn(dir->i_sb,
					  "bad inline directory (dir #%lu) - inode %u, rec_len %u, name_len %dinline size %d",
					  dir->i_ino, le32_to_cpu(de->inode), le16_to_cpu(de->rec_len), de->name_len, area_size);
				empty = false;
				break;
			}
			if (de->inode) {
				empty = false;
				break;
			}
			off += le16_to_cpu(de->rec_len);
		}
		kfree(buf);
	}
out:
	up_read(&ei->xattr_sem);
	brelse(iloc.bh);
	return empty;
}

} // extern "C"
