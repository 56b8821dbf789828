// Inline content: a small file or directory whose bytes live in its inode record, the first
// 60 in the block area and the rest in the value of the in-inode attribute "data" of index
// 7. The capacity an inode can offer, finding that attribute when the inode is loaded,
// reading file content into page 0, writing it back into the record, growing, shrinking
// and removing the attribute, conversion to block 0 when the content outgrows the inode,
// reports, and looking names up in and listing an inline directory (its parent's number,
// then one entry chain in each of the two areas).
#include "xattr.h"
#include "ext4_dir.h"
#include "ext4_extents.h"

#include <ombri/fiemap.h>
#include <ombri/iomap.h>
#include <ombri/sched/mm.h>
#include <ombri/timekeeping.h>
#include <ombri/writeback.h>

extern "C" int ext4_get_block_create(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create);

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

bool shut_down(struct inode *inode) { return test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->fs_flags); }

// xattr_sem exclusive; growth of the extended part, which would move the attributes, waits
// until it is released. Returns whether growth was held off already.
bool inline_write_lock(struct inode *inode)
{
	down_write(&EXT4_I(inode)->xattr_sem);
	bool had = ext4_test_inode_state(inode, EXT4_STATE_EXPAND_FAILED);
	ext4_set_inode_state(inode, EXT4_STATE_EXPAND_FAILED);
	return had;
}
void inline_write_unlock(struct inode *inode, bool had)
{
	if (!had)
		ext4_clear_inode_state(inode, EXT4_STATE_EXPAND_FAILED);
	up_write(&EXT4_I(inode)->xattr_sem);
}

// The in-memory fields from the record's "data" entry (it moves when other values change).
int note_data_entry(struct inode *inode, struct ext4_disk_inode *raw)
{
	struct ext4_xattr_disk_entry *e = find_data_entry(inode, raw);
	if (!e || e->xe_value_inum)
		return -EFSCORRUPTED;
	EXT4_I(inode)->i_inline_offset = (u16)((u8 *)e - (u8 *)raw);
	EXT4_I(inode)->i_inline_bytes = (u16)(EXT4_MIN_INLINE_DATA_SIZE + le32_to_cpu(e->xe_value_size));
	return 0;
}

// A search of the in-inode area for "data" over a record the handle may write.
int find_data_for_write(handle_t *handle, struct inode *inode, struct xattr_ibody_search *is)
{
	*is = {};
	is->s.not_found = -ENODATA;
	int err = ext4_reserve_inode_write(handle, inode, &is->iloc);
	if (err)
		return err;
	if (ext4_test_inode_state(inode, EXT4_STATE_FRESH)) {
		memset(ext4_raw_inode_of(&is->iloc), 0, (size_t)EXT4_SB(inode->i_sb)->inode_size);
		ext4_clear_inode_state(inode, EXT4_STATE_FRESH);
	}
	struct xattr_request req = {EXT4_XATTR_INDEX_SYSTEM_DATA, kDataName, nullptr, 0, false};
	err = ext4_xattr_ibody_find(inode, &req, is);
	if (err) {
		brelse(is->iloc.bh);
		is->iloc.bh = nullptr;
	}
	return err;
}

// Stores "data" with the value given (null removes it) and writes the record; the search's
// record reference is consumed.
int store_data_entry(handle_t *handle, struct inode *inode, struct xattr_ibody_search *is, const void *value,
		     size_t len)
{
	struct xattr_request req = {EXT4_XATTR_INDEX_SYSTEM_DATA, kDataName, value, len, false};
	int err = ext4_xattr_ibody_store(handle, inode, &req, is);
	if (err) {
		brelse(is->iloc.bh);
		is->iloc.bh = nullptr;
	}
	return err;
}

// No data blocks yet: an empty extent root or block map.
bool has_no_blocks(struct inode *inode)
{
	if (ext4_inode_flags(inode) & EXT4_EXTENTS_FL)
		return ext_inode_hdr(inode)->eh_entries == 0;
	const u8 *area = (const u8 *)EXT4_I(inode)->i_map_area;
	for (size_t i = 0; i < sizeof(EXT4_I(inode)->i_map_area); i++)
		if (area[i])
			return false;
	return true;
}

// The value of the "data" entry (the second area of a directory), or null.
u8 *data_value(struct inode *inode, struct ext4_disk_inode *raw, size_t *size)
{
	struct ext4_xattr_disk_entry *e = find_data_entry(inode, raw);
	if (!e)
		return nullptr;
	u8 *value = (u8 *)(ext4_xattr_ibody_hdr(inode, raw) + 1) + le16_to_cpu(e->xe_value_offs);
	*size = le32_to_cpu(e->xe_value_size);
	if (value + *size > (u8 *)ext4_xattr_ibody_end(inode, raw))
		return nullptr;
	return value;
}

int inline_write_credits(struct inode *inode)
{
	// The record, the bitmap, the group, the superblock and quota for block 0.
	(void)inode;
	return 16;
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

int ext4_inline_copy_in(struct inode *inode, struct ext4_disk_inode *raw, const void *buffer, loff_t pos, size_t len)
{
	// A volume that is shut down stores nothing, and the write says so.
	if (shut_down(inode))
		return -EIO;
	struct ext4_inode_info *ei = EXT4_I(inode);
	if (!ei->i_inline_offset || pos + (loff_t)len > ei->i_inline_bytes)
		return -EFSCORRUPTED;
	const u8 *src = (const u8 *)buffer;
	if (pos < (loff_t)EXT4_MIN_INLINE_DATA_SIZE) {
		size_t first = min_t(size_t, len, EXT4_MIN_INLINE_DATA_SIZE - (size_t)pos);
		memcpy((u8 *)raw->di_block_area + pos, src, first);
		src += first;
		len -= first;
		pos += (loff_t)first;
	}
	if (!len)
		return 0;
	struct ext4_xattr_disk_entry *e = find_data_entry(inode, raw);
	if (!e || (size_t)(pos - EXT4_MIN_INLINE_DATA_SIZE) + len > le32_to_cpu(e->xe_value_size))
		return -EFSCORRUPTED;
	u8 *value = (u8 *)(ext4_xattr_ibody_hdr(inode, raw) + 1) + le16_to_cpu(e->xe_value_offs);
	if (value + le32_to_cpu(e->xe_value_size) > (u8 *)ext4_xattr_ibody_end(inode, raw))
		return -EFSCORRUPTED;
	memcpy(value + (pos - EXT4_MIN_INLINE_DATA_SIZE), src, len);
	return 0;
}

int ext4_create_inline_data(handle_t *handle, struct inode *inode, unsigned len)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct xattr_ibody_search is;
	int err = find_data_for_write(handle, inode, &is);
	if (err)
		return err;
	if (!is.s.not_found) {
		brelse(is.iloc.bh);
		return -EFSCORRUPTED;
	}
	size_t vlen = len > EXT4_MIN_INLINE_DATA_SIZE ? len - EXT4_MIN_INLINE_DATA_SIZE : 0;
	void *zeroes = nullptr;
	if (vlen) {
		zeroes = kzalloc(vlen, GFP_NOFS);
		if (!zeroes) {
			brelse(is.iloc.bh);
			return -ENOMEM;
		}
	}
	err = store_data_entry(handle, inode, &is, vlen ? zeroes : "", vlen);
	kfree(zeroes);
	if (err) {
		if (err == -ENOSPC)
			ext4_clear_inode_state(inode, EXT4_STATE_INLINE_CANDIDATE);
		return err;
	}
	struct ext4_disk_inode *raw = ext4_raw_inode_of(&is.iloc);
	memset(raw->di_block_area, 0, EXT4_MIN_INLINE_DATA_SIZE);
	memset(ei->i_map_area, 0, sizeof(ei->i_map_area));
	err = note_data_entry(inode, raw);
	if (err) {
		brelse(is.iloc.bh);
		return err;
	}
	ei->i_flag_bits &= ~(unsigned long)EXT4_EXTENTS_FL;
	ei->i_flag_bits |= EXT4_INLINE_DATA_FL;
	return ext4_mark_iloc_dirty(handle, inode, &is.iloc);
}

int ext4_update_inline_data(handle_t *handle, struct inode *inode, unsigned len)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	if (len <= ei->i_inline_bytes)
		return 0;
	struct xattr_ibody_search is;
	int err = find_data_for_write(handle, inode, &is);
	if (err)
		return err;
	if (is.s.not_found) {
		brelse(is.iloc.bh);
		return -EFSCORRUPTED;
	}
	size_t vlen = len - EXT4_MIN_INLINE_DATA_SIZE;
	u8 *value = (u8 *)kzalloc(vlen, GFP_NOFS);
	if (!value) {
		brelse(is.iloc.bh);
		return -ENOMEM;
	}
	struct ext4_xattr_disk_entry *e = is.s.here;
	size_t old = le32_to_cpu(e->xe_value_size);
	u8 *src = (u8 *)is.s.base + le16_to_cpu(e->xe_value_offs);
	if (old > vlen || src + old > (u8 *)is.s.end) {
		kfree(value);
		brelse(is.iloc.bh);
		return -EFSCORRUPTED;
	}
	memcpy(value, src, old);
	err = store_data_entry(handle, inode, &is, value, vlen);
	kfree(value);
	if (err)
		return err;
	err = note_data_entry(inode, ext4_raw_inode_of(&is.iloc));
	if (err) {
		brelse(is.iloc.bh);
		return err;
	}
	ext4_set_inode_state(inode, EXT4_STATE_INLINE_CANDIDATE);
	return ext4_mark_iloc_dirty(handle, inode, &is.iloc);
}

int ext4_inline_reserve(handle_t *handle, struct inode *inode, unsigned len)
{
	if (!ext4_test_inode_state(inode, EXT4_STATE_INLINE_CANDIDATE) || (int)len > ext4_get_max_inline_size(inode))
		return -ENOSPC;
	bool had = inline_write_lock(inode);
	int err;
	if (EXT4_I(inode)->i_inline_offset) {
		err = ext4_update_inline_data(handle, inode, len);
	} else if (!has_no_blocks(inode) || i_size_read(inode) > (loff_t)len) {
		// Content already in blocks (or a hole past the write) stays there.
		ext4_clear_inode_state(inode, EXT4_STATE_INLINE_CANDIDATE);
		err = -ENOSPC;
	} else {
		err = ext4_create_inline_data(handle, inode, len);
	}
	inline_write_unlock(inode, had);
	return err;
}

int ext4_destroy_inline_data_nolock(handle_t *handle, struct inode *inode)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	if (!ei->i_inline_offset)
		return 0;
	struct xattr_ibody_search is;
	int err = find_data_for_write(handle, inode, &is);
	if (err)
		return err == -ENODATA ? 0 : err;
	if (!is.s.not_found) {
		err = store_data_entry(handle, inode, &is, nullptr, 0);
		if (err)
			return err == -ENODATA ? 0 : err;
	}
	memset(ext4_raw_inode_of(&is.iloc)->di_block_area, 0, EXT4_MIN_INLINE_DATA_SIZE);
	memset(ei->i_map_area, 0, sizeof(ei->i_map_area));
	if (ext4_has_incompat(inode->i_sb, EXT4_FEATURE_INCOMPAT_EXTENTS) &&
	    (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode))) {
		ei->i_flag_bits |= EXT4_EXTENTS_FL;
		ext4_ext_init_root(inode);
	}
	ei->i_flag_bits &= ~(unsigned long)EXT4_INLINE_DATA_FL;
	err = ext4_mark_iloc_dirty(handle, inode, &is.iloc);
	ei->i_inline_offset = 0;
	ei->i_inline_bytes = 0;
	ext4_clear_inode_state(inode, EXT4_STATE_INLINE_CANDIDATE);
	return err == -ENODATA ? 0 : err;
}

int ext4_inline_destroy(handle_t *handle, struct inode *inode)
{
	bool had = inline_write_lock(inode);
	int err = ext4_destroy_inline_data_nolock(handle, inode);
	inline_write_unlock(inode, had);
	return err;
}

void ext4_inline_restore(handle_t *handle, struct inode *inode, const void *content, unsigned len)
{
	int err = ext4_create_inline_data(handle, inode, len);
	if (!err) {
		struct ext4_iloc iloc;
		err = ext4_reserve_inode_write(handle, inode, &iloc);
		if (!err) {
			err = ext4_inline_copy_in(inode, ext4_raw_inode_of(&iloc), content, 0, len);
			int err2 = ext4_mark_iloc_dirty(handle, inode, &iloc);
			if (!err)
				err = err2;
		}
	}
	if (err) {
		ext4_log(inode->i_sb, KERN_EMERG,
			 "error restoring inline_data for inode -- potential data loss! (inode %lu, error %d)", inode->i_ino,
			 err);
		return;
	}
	ext4_set_inode_state(inode, EXT4_STATE_INLINE_CANDIDATE);
}

int ext4_convert_inline_data_to_extent(struct address_space *mapping, struct inode *inode, unsigned flags)
{
	if (!ext4_has_inline_data(inode)) {
		ext4_clear_inode_state(inode, EXT4_STATE_INLINE_CANDIDATE);
		return 0;
	}
	int retries = 0, ret;
retry:
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_WRITE_PAGE, inline_write_credits(inode));
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	struct page *page = grab_cache_page_write_begin(mapping, 0, flags | AOP_FLAG_NOFS);
	if (!page) {
		ext4_journal_stop(handle);
		return -ENOMEM;
	}
	bool had = inline_write_lock(inode);
	unsigned to = EXT4_I(inode)->i_inline_bytes;
	ret = 0;
	if (!ext4_has_inline_data(inode))
		goto out; // converted meanwhile
	if (!PageUptodate(page)) {
		ret = ext4_inline_fill_page(inode, page);
		if (ret < 0)
			goto out;
	}
	ret = ext4_destroy_inline_data_nolock(handle, inode);
	if (ret)
		goto out;
	ret = __block_write_begin(page, 0, to, ext4_get_block_create);
	if (ret) {
		// Block 0 was not had: the content goes back into the record from the page.
		block_invalidatepage(page, 0, PAGE_SIZE);
		ext4_inline_restore(handle, inode, page_address(page), to);
		SetPageUptodate(page);
		inline_write_unlock(inode, had);
		unlock_page(page);
		put_page(page);
		ext4_journal_stop(handle);
		if (ret == -ENOSPC && ext4_xattr_retry_alloc(inode->i_sb, &retries))
			goto retry;
		return ret;
	}
	block_write_end(nullptr, mapping, 0, to, to, page, nullptr);
out:
	inline_write_unlock(inode, had);
	unlock_page(page);
	put_page(page);
	int err = ext4_journal_stop(handle);
	return ret < 0 ? ret : err;
}

int ext4_try_to_write_inline_data(struct address_space *mapping, struct inode *inode, loff_t pos, unsigned len,
				  unsigned flags, struct page **pagep)
{
	loff_t need = max_t(loff_t, pos + len, i_size_read(inode));
	if (need > ext4_get_max_inline_size(inode))
		return ext4_convert_inline_data_to_extent(mapping, inode, flags);
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, 1);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	int ret = ext4_inline_reserve(handle, inode, (unsigned)need);
	if (ret == -ENOSPC) {
		ext4_journal_stop(handle);
		return ext4_convert_inline_data_to_extent(mapping, inode, flags);
	}
	if (ret) {
		ext4_journal_stop(handle);
		return ret;
	}
	struct page *page = grab_cache_page_write_begin(mapping, 0, flags | AOP_FLAG_NOFS);
	if (!page) {
		ext4_journal_stop(handle);
		return -ENOMEM;
	}
	down_read(&EXT4_I(inode)->xattr_sem);
	if (!ext4_has_inline_data(inode)) {
		ret = 0;
	} else if (!PageUptodate(page)) {
		ret = ext4_inline_fill_page(inode, page);
		ret = ret < 0 ? ret : 1;
	} else {
		ret = 1;
	}
	up_read(&EXT4_I(inode)->xattr_sem);
	if (ret != 1) {
		unlock_page(page);
		put_page(page);
		ext4_journal_stop(handle);
		return ret;
	}
	*pagep = page;
	return 1;
}

int ext4_write_inline_data_end(struct inode *inode, loff_t pos, unsigned len, unsigned copied, struct page *page)
{
	if (copied < len && !PageUptodate(page))
		return 0;
	handle_t *handle = ext4_journal_current_handle();
	struct ext4_iloc iloc;
	int err = ext4_reserve_inode_write(handle, inode, &iloc);
	if (err)
		return err;
	bool had = inline_write_lock(inode);
	if (!ext4_has_inline_data(inode)) {
		err = -EFSCORRUPTED;
	} else {
		struct ext4_disk_inode *raw = ext4_raw_inode_of(&iloc);
		err = note_data_entry(inode, raw);
		if (!err)
			err = ext4_inline_copy_in(inode, raw, (u8 *)page_address(page) + pos, pos, copied);
	}
	if (!err) {
		SetPageUptodate(page);
		// The bytes are in the record: writeback has nothing to write.
		cancel_dirty_page(page);
		if (pos + copied > inode->i_size)
			i_size_write(inode, pos + copied);
		if (pos + copied > EXT4_I(inode)->i_size_on_disk)
			EXT4_I(inode)->i_size_on_disk = pos + copied;
	}
	else
		ClearPageUptodate(page); // the page holds bytes the record does not: read it again
	inline_write_unlock(inode, had);
	if (err) {
		brelse(iloc.bh);
		return err;
	}
	err = ext4_mark_iloc_dirty(handle, inode, &iloc);
	return err ? err : (int)copied;
}

int ext4_inline_write_end(struct inode *inode, loff_t pos, unsigned len, unsigned copied, struct page *page)
{
	handle_t *handle = ext4_journal_current_handle();
	int ret = ext4_write_inline_data_end(inode, pos, len, copied, page);
	unlock_page(page);
	put_page(page);
	int err = ext4_journal_stop(handle);
	return ret < 0 ? ret : err ? err : ret;
}

int ext4_convert_inline_data(struct inode *inode)
{
	if (!ext4_has_inline_data(inode)) {
		ext4_clear_inode_state(inode, EXT4_STATE_INLINE_CANDIDATE);
		return 0;
	}
	if (S_ISDIR(inode->i_mode))
		return ext4_convert_inline_dir(inode);
	// File content moves through page 0, so that block 0 is written as data, not journalled
	// as metadata a later replay would put back over newer content.
	return ext4_convert_inline_data_to_extent(inode->i_mapping, inode, 0);
}

int ext4_inline_data_truncate(struct inode *inode, int *has_inline)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, inline_write_credits(inode));
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	bool had = inline_write_lock(inode);
	if (!ext4_has_inline_data(inode)) {
		inline_write_unlock(inode, had);
		*has_inline = 0;
		ext4_journal_stop(handle);
		return 0;
	}
	int err = ext4_orphan_add(handle, inode);
	if (!err) {
		down_write(&ei->i_data_sem);
		loff_t size = i_size_read(inode);
		ei->i_size_on_disk = size;
		if (size < ei->i_inline_bytes) {
			struct xattr_ibody_search is;
			err = find_data_for_write(handle, inode, &is);
			if (!err && is.s.not_found) {
				brelse(is.iloc.bh);
				err = -EFSCORRUPTED;
			}
			if (!err) {
				struct ext4_disk_inode *raw = ext4_raw_inode_of(&is.iloc);
				if (ei->i_inline_bytes > EXT4_MIN_INLINE_DATA_SIZE) {
					size_t keep = size > (loff_t)EXT4_MIN_INLINE_DATA_SIZE
							      ? (size_t)size - EXT4_MIN_INLINE_DATA_SIZE
							      : 0;
					u8 *value = (u8 *)is.s.base + le16_to_cpu(is.s.here->xe_value_offs);
					u8 *copy = (u8 *)kmalloc(keep ? keep : 1, GFP_NOFS);
					if (!copy) {
						brelse(is.iloc.bh);
						err = -ENOMEM;
					} else {
						memcpy(copy, value, keep);
						err = store_data_entry(handle, inode, &is, keep ? (const void *)copy : "", keep);
						kfree(copy);
					}
				}
				if (!err) {
					if (size < (loff_t)EXT4_MIN_INLINE_DATA_SIZE)
						memset((u8 *)raw->di_block_area + size, 0,
						       EXT4_MIN_INLINE_DATA_SIZE - (size_t)size);
					err = note_data_entry(inode, raw);
					int err2 = ext4_mark_iloc_dirty(handle, inode, &is.iloc);
					if (!err)
						err = err2;
				}
			}
		}
		up_write(&ei->i_data_sem);
	}
	inline_write_unlock(inode, had);
	if (inode->i_nlink)
		ext4_orphan_del(handle, inode);
	if (!err) {
		inode->i_mtime = inode->i_ctime = current_time(inode);
		err = ext4_mark_inode_dirty(handle, inode);
		if (IS_SYNC(inode) && ext4_handle_valid(handle))
			handle->h_sync = 1;
	}
	int err2 = ext4_journal_stop(handle);
	return err ? err : err2;
}

// The byte address of the record's block area on the device.
static u64 inline_data_address(struct inode *inode, struct ext4_iloc *iloc)
{
	return ((u64)iloc->bh->b_blocknr << inode->i_blkbits) + iloc->offset +
	       offsetof(struct ext4_disk_inode, di_block_area);
}

int ext4_inline_iomap_report(struct inode *inode, struct iomap *iomap)
{
	down_read(&EXT4_I(inode)->xattr_sem);
	int err = -EAGAIN;
	if (ext4_has_inline_data(inode)) {
		struct ext4_iloc iloc;
		err = ext4_get_inode_loc(inode, &iloc);
		if (!err) {
			iomap->bdev = inode->i_sb->s_bdev;
			iomap->addr = inline_data_address(inode, &iloc);
			iomap->offset = 0;
			iomap->length = min_t(loff_t, EXT4_I(inode)->i_inline_bytes, i_size_read(inode));
			iomap->type = IOMAP_INLINE;
			iomap->flags = 0;
			brelse(iloc.bh);
		}
	}
	up_read(&EXT4_I(inode)->xattr_sem);
	return err;
}

int ext4_inline_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, int *has_inline, u64 start, u64 len)
{
	down_read(&EXT4_I(inode)->xattr_sem);
	if (!ext4_has_inline_data(inode)) {
		up_read(&EXT4_I(inode)->xattr_sem);
		*has_inline = 0;
		return 0;
	}
	u64 length = (u64)min_t(loff_t, EXT4_I(inode)->i_inline_bytes, i_size_read(inode));
	if (start >= length) {
		up_read(&EXT4_I(inode)->xattr_sem);
		return 0;
	}
	u64 end = start + len < length ? start + len : length;
	struct ext4_iloc iloc;
	int err = ext4_get_inode_loc(inode, &iloc);
	u64 phys = 0;
	if (!err) {
		phys = inline_data_address(inode, &iloc) + start;
		brelse(iloc.bh);
	}
	up_read(&EXT4_I(inode)->xattr_sem);
	if (err)
		return err;
	err = fiemap_fill_next_extent(fieinfo, start, phys, end - start,
				      FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_LAST);
	return err < 0 ? err : 0;
}

struct buffer_head *ext4_inline_find_entry(struct inode *dir, const struct qstr *name, struct ext4_dirent **res_dir,
					   int *has_inline, const struct fscrypt_name *digest)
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
					name, at, res_dir, digest);
		if (r == 0 && ei->i_inline_bytes > EXT4_MIN_INLINE_DATA_SIZE) {
			struct ext4_xattr_disk_entry *e = find_data_entry(dir, raw);
			u8 *value = e ? (u8 *)(ext4_xattr_ibody_hdr(dir, raw) + 1) + le16_to_cpu(e->xe_value_offs) : nullptr;
			int size = ei->i_inline_bytes - (int)EXT4_MIN_INLINE_DATA_SIZE;
			if (value && value + size <= (u8 *)ext4_xattr_ibody_end(dir, raw))
				r = ext4_search_dir(iloc.bh, (char *)value, size, dir, name,
						    (unsigned)((char *)value - iloc.bh->b_data), res_dir, digest);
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

// Gives the last entry of an area's chain the bytes from old_size to new_size; an area of
// old size 0 gets one empty entry.
void ext4_stretch_last_entry(void *area, unsigned old_size, unsigned new_size)
{
	auto *de = (struct ext4_dirent *)area;
	if (!old_size) {
		de->inode = 0;
		de->rec_len = cpu_to_le16((u16)new_size);
		return;
	}
	unsigned off = 0;
	for (;;) {
		unsigned rlen = le16_to_cpu(de->rec_len);
		BUG_ON(rlen < 12 || rlen & 3);
		if (off + rlen >= old_size)
			break;
		off += rlen;
		de = (struct ext4_dirent *)((char *)area + off);
	}
	unsigned len = le16_to_cpu(de->rec_len) + (new_size - old_size);
	BUG_ON(len & 3 || len > 65532);
	de->rec_len = cpu_to_le16((u16)len);
}

int ext4_inline_dir_create(handle_t *handle, struct inode *parent, struct inode *inode)
{
	int err = ext4_inline_reserve(handle, inode, EXT4_MIN_INLINE_DATA_SIZE);
	if (err)
		return err;
	struct ext4_iloc iloc;
	err = ext4_reserve_inode_write(handle, inode, &iloc);
	if (err)
		return err;
	u8 *area = (u8 *)ext4_raw_inode_of(&iloc)->di_block_area;
	*(__le32 *)area = cpu_to_le32((u32)parent->i_ino);
	ext4_stretch_last_entry(area + 4, 0, EXT4_MIN_INLINE_DATA_SIZE - 4);
	set_nlink(inode, 2);
	i_size_write(inode, EXT4_MIN_INLINE_DATA_SIZE);
	EXT4_I(inode)->i_size_on_disk = EXT4_MIN_INLINE_DATA_SIZE;
	return ext4_mark_iloc_dirty(handle, inode, &iloc);
}

} // extern "C"

namespace {

int add_dirent_to_inline(handle_t *handle, const struct qstr *name, struct inode *dir, struct inode *inode,
			 struct buffer_head *bh, u8 *area, int size)
{
	struct ext4_dirent *de;
	int err = ext4_find_dest_de(dir, bh, (char *)area, size, name, &de);
	if (err)
		return err;
	err = ext4_journal_get_write_access(handle, bh);
	if (err)
		return err;
	ext4_place_entry(dir, inode, de, size, name);
	dir->i_mtime = dir->i_ctime = current_time(dir);
	if (!ext4_has_dir_index(dir->i_sb))
		ext4_clear_inode_flag(dir, EXT4_INDEX_FL);
	ext4_inc_dir_version(dir);
	return 1;
}

// Block 0 of a directory from its inline content: ".", "..", then both areas' chains, the
// last entry reaching the block's end (or its checksum tail).
int inline_dir_to_block(handle_t *handle, struct inode *dir, struct buffer_head *bh, const u8 *content, unsigned cap)
{
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	ext4_make_dot_entries(dir, bh->b_data, *(const __le32 *)content, ext4_dirent_space(2));
	memcpy(bh->b_data + 24, content + 4, cap - 4);
	unsigned tail = ext4_has_dir_csum(dir->i_sb) ? EXT4_DIR_TAIL_SIZE : 0;
	ext4_stretch_last_entry(bh->b_data, cap - 4 + 24, bs - tail);
	if (tail)
		ext4_init_dirent_tail(bh, bs);
	set_buffer_uptodate(bh);
	i_size_write(dir, bs);
	EXT4_I(dir)->i_size_on_disk = bs;
	int err = ext4_handle_dirty_dirblock(handle, dir, bh);
	if (err)
		return err;
	set_buffer_verified(bh);
	return ext4_mark_inode_dirty(handle, dir);
}

} // namespace

extern "C" {

int ext4_convert_inline_data_nolock(handle_t *handle, struct inode *inode, struct ext4_iloc *iloc)
{
	unsigned cap = EXT4_I(inode)->i_inline_bytes;
	u8 *content = (u8 *)kmalloc(cap, GFP_NOFS);
	if (!content)
		return -ENOMEM;
	int got = ext4_inline_copy_out(inode, content, cap, ext4_raw_inode_of(iloc));
	if (got < (int)cap)
		memset(content + got, 0, cap - (unsigned)got);
	int err = 0;
	if (S_ISDIR(inode->i_mode)) {
		// Every entry must be sound before anything changes.
		err = ext4_check_all_de(inode, iloc->bh, content + 4, (int)EXT4_MIN_INLINE_DATA_SIZE - 4);
		if (!err && cap > EXT4_MIN_INLINE_DATA_SIZE)
			err = ext4_check_all_de(inode, iloc->bh, content + EXT4_MIN_INLINE_DATA_SIZE,
						(int)(cap - EXT4_MIN_INLINE_DATA_SIZE));
		if (err) {
			kfree(content);
			return err;
		}
	}
	err = ext4_destroy_inline_data_nolock(handle, inode);
	if (err) {
		kfree(content);
		return err;
	}
	struct ext4_map_blocks map = {};
	map.m_lblk = 0;
	map.m_len = 1;
	struct buffer_head *bh = nullptr;
	int ret = ext4_map_blocks(handle, inode, &map, EXT4_GET_BLOCKS_CREATE);
	if (ret < 0) {
		err = ret;
		goto restore;
	}
	if (!(map.m_flags & EXT4_MAP_MAPPED)) {
		err = -EIO;
		goto restore;
	}
	bh = sb_getblk(inode->i_sb, map.m_pblk);
	if (!bh) {
		err = -ENOMEM;
		goto restore;
	}
	lock_buffer(bh);
	err = ext4_journal_get_create_access(handle, bh);
	if (err) {
		unlock_buffer(bh);
		err = -EIO;
		goto restore;
	}
	memset(bh->b_data, 0, inode->i_sb->s_blocksize);
	if (S_ISDIR(inode->i_mode)) {
		err = inline_dir_to_block(handle, inode, bh, content, cap);
	} else {
		memcpy(bh->b_data, content, cap);
		set_buffer_uptodate(bh);
		err = ext4_handle_dirty_metadata(handle, inode, bh);
	}
	unlock_buffer(bh);
	if (err)
		goto restore;
	brelse(bh);
	kfree(content);
	return 0;
restore:
	brelse(bh);
	ext4_inline_restore(handle, inode, content, cap);
	kfree(content);
	return err;
}

int ext4_convert_inline_dir(struct inode *dir)
{
	handle_t *handle = ext4_journal_start(dir, EXT4_HT_WRITE_PAGE, inline_write_credits(dir));
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	struct ext4_iloc iloc;
	int err = ext4_get_inode_loc(dir, &iloc);
	if (!err) {
		bool had = inline_write_lock(dir);
		if (ext4_has_inline_data(dir))
			err = ext4_convert_inline_data_nolock(handle, dir, &iloc);
		inline_write_unlock(dir, had);
		brelse(iloc.bh);
	}
	int err2 = ext4_journal_stop(handle);
	return err ? err : err2;
}

int ext4_inline_add_entry(handle_t *handle, const struct qstr *name, struct inode *dir, struct inode *inode)
{
	struct ext4_inode_info *ei = EXT4_I(dir);
	struct ext4_iloc iloc;
	int ret = ext4_get_inode_loc(dir, &iloc);
	if (ret)
		return ret;
	bool had = inline_write_lock(dir);
	if (!ext4_has_inline_data(dir)) {
		ret = 0;
		goto out;
	}
	{
		struct ext4_disk_inode *raw = ext4_raw_inode_of(&iloc);
		ret = add_dirent_to_inline(handle, name, dir, inode, iloc.bh, (u8 *)raw->di_block_area + 4,
					   (int)EXT4_MIN_INLINE_DATA_SIZE - 4);
		if (ret != -ENOSPC)
			goto out;
		if (ei->i_inline_bytes == EXT4_MIN_INLINE_DATA_SIZE) {
			// The second area takes what room the record has, if an entry fits in it.
			int room = ext4_inline_xattr_room(dir, raw);
			if (room > 12) {
				ret = ext4_update_inline_data(handle, dir, (unsigned)room + EXT4_MIN_INLINE_DATA_SIZE);
				if (ret && ret != -ENOSPC)
					goto out;
				if (!ret) {
					size_t vsize = 0;
					u8 *value = data_value(dir, raw, &vsize);
					ret = value ? ext4_journal_get_write_access(handle, iloc.bh) : -EFSCORRUPTED;
					if (ret)
						goto out;
					ext4_stretch_last_entry(value, 0, (unsigned)vsize);
					i_size_write(dir, ei->i_inline_bytes);
					ei->i_size_on_disk = ei->i_inline_bytes;
				}
			}
		}
		if (ei->i_inline_bytes > EXT4_MIN_INLINE_DATA_SIZE) {
			size_t vsize = 0;
			u8 *value = data_value(dir, raw, &vsize);
			ret = value ? add_dirent_to_inline(handle, name, dir, inode, iloc.bh, value, (int)vsize)
				    : -EFSCORRUPTED;
			if (ret != -ENOSPC)
				goto out;
		}
		// Both areas are full: block 0 takes the entries, and the caller adds the name there.
		ret = ext4_convert_inline_data_nolock(handle, dir, &iloc);
	}
out:
	inline_write_unlock(dir, had);
	ext4_mark_inode_dirty(handle, dir);
	brelse(iloc.bh);
	return ret;
}

int ext4_delete_inline_entry(handle_t *handle, struct inode *dir, struct ext4_dirent *de_del, struct buffer_head *bh,
			     int *has_inline)
{
	struct ext4_iloc iloc;
	int err = ext4_get_inode_loc(dir, &iloc);
	if (err)
		return err;
	bool had = inline_write_lock(dir);
	if (!ext4_has_inline_data(dir)) {
		inline_write_unlock(dir, had);
		brelse(iloc.bh);
		*has_inline = 0;
		return 0;
	}
	struct ext4_disk_inode *raw = ext4_raw_inode_of(&iloc);
	u8 *area = (u8 *)raw->di_block_area + 4;
	size_t size = EXT4_MIN_INLINE_DATA_SIZE - 4;
	if ((u8 *)de_del < area || (u8 *)de_del >= area + size) {
		area = data_value(dir, raw, &size);
		if (!area)
			err = -EFSCORRUPTED;
	}
	if (!err)
		err = ext4_journal_get_write_access(handle, bh);
	if (!err)
		err = ext4_generic_delete_entry(dir, de_del, bh, area, (int)size, 0);
	inline_write_unlock(dir, had);
	if (!err)
		err = ext4_mark_inode_dirty(handle, dir);
	brelse(iloc.bh);
	if (err && err != -ENOENT)
		ext4_fs_error(dir->i_sb, "error %d deleting an inline directory entry (dir #%lu)", err, dir->i_ino);
	return err;
}

struct buffer_head *ext4_inline_parent_entry(struct inode *inode, struct ext4_dirent **parent_de, int *retval)
{
	struct ext4_iloc iloc;
	*retval = ext4_get_inode_loc(inode, &iloc);
	if (*retval)
		return nullptr;
	*parent_de = (struct ext4_dirent *)ext4_raw_inode_of(&iloc)->di_block_area;
	return iloc.bh;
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
