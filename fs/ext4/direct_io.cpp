// Direct I/O of ext4 regular files over the iomap direct-I/O engine. Reads map without
// allocating; writes into holes inside the file get unwritten extents that become written
// once the data is on the disk (when the call returns, or for an asynchronous request when
// its last bio completed), so that a crash in between leaves zeroes, never stale blocks.
// A write that extends the file is on the orphan list until the new size is recorded, and
// blocks it allocated beyond the size go again when it fails.
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fs.h>
#include <ombri/fscrypt.h>
#include <ombri/iomap.h>
#include <ombri/pagemap.h>
#include <ombri/sched.h>
#include <ombri/uio.h>
#include <trace/events/ext4.h>

#include "ext4_dir.h"
#include "ext4_extents.h"
#include "ext4_internal.h"
#include "ext4_io.h"

namespace {

void fill_iomap(struct inode *inode, struct ext4_map_blocks *map, int ret, struct iomap *iomap)
{
	unsigned bits = inode->i_blkbits;
	iomap->bdev = inode->i_sb->s_bdev;
	iomap->offset = (loff_t)map->m_lblk << bits;
	iomap->flags = (map->m_flags & EXT4_MAP_NEW) ? IOMAP_F_NEW : 0;
	if (ret == 0) {
		iomap->type = IOMAP_HOLE;
		iomap->addr = IOMAP_NULL_ADDR;
		iomap->length = (u64)(map->m_len ? map->m_len : 1) << bits;
	} else {
		iomap->type = (map->m_flags & EXT4_MAP_UNWRITTEN) ? IOMAP_UNWRITTEN : IOMAP_MAPPED;
		iomap->addr = map->m_pblk << bits;
		iomap->length = (u64)ret << bits;
	}
}

int ext4_dio_iomap_begin(struct inode *inode, loff_t pos, loff_t length, unsigned flags, struct iomap *iomap)
{
	unsigned bits = inode->i_blkbits;
	u64 last = ((u64)pos + (u64)length - 1) >> bits;
	struct ext4_map_blocks map = {};
	map.m_lblk = (u32)(pos >> bits);
	map.m_len = (u32)min_t(u64, last - map.m_lblk + 1, EXTENT_MAX_UNWRITTEN_LEN);
	if (!(flags & IOMAP_WRITE)) {
		int ret = ext4_map_blocks(nullptr, inode, &map, 0);
		if (ret < 0)
			return ret;
		fill_iomap(inode, &map, ret, iomap);
		return 0;
	}
	// Written blocks are overwritten in place, without a transaction.
	int ret = ext4_map_blocks(nullptr, inode, &map, 0);
	if (ret < 0)
		return ret;
	if (ret > 0 && (map.m_flags & EXT4_MAP_MAPPED)) {
		fill_iomap(inode, &map, ret, iomap);
		return 0;
	}
	if (flags & IOMAP_NOWAIT)
		return -EAGAIN;
	bool extents = ext4_inode_flags(inode) & EXT4_EXTENTS_FL;
	bool inside = (pos & ~(loff_t)((1 << bits) - 1)) < i_size_read(inode);
	// A hole of a block-pointer file inside the size goes through the page cache: its
	// blocks cannot be marked unwritten.
	if (!extents && inside && ret == 0)
		return -ENOTBLK;
	int mflags = EXT4_GET_BLOCKS_CREATE;
	if (extents && (inside || ret > 0))
		mflags |= EXT4_GET_BLOCKS_UNWRIT_EXT;
	map.m_len = (u32)min_t(u64, last - map.m_lblk + 1, extents ? EXTENT_MAX_UNWRITTEN_LEN : 0xFFFFFFFFu);
	int credits = ext4_chunk_credits(inode, (int)min_t(u32, map.m_len, 4096), 1);
	int retries = 0;
retry: {
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_MAP_BLOCKS, credits);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	ret = ext4_map_blocks(handle, inode, &map, mflags);
	int err = ext4_journal_stop(handle);
	if (ret == -ENOSPC && EXT4_SB(inode->i_sb)->journal && retries++ < 3) {
		jbd2_journal_force_commit_nested(EXT4_SB(inode->i_sb)->journal);
		goto retry;
	}
	if (ret < 0)
		return ret;
	if (ret == 0)
		return -ENOSPC;
	if (err)
		return err;
}
	fill_iomap(inode, &map, ret, iomap);
	return 0;
}

const struct iomap_ops ext4_dio_iomap_ops = {.iomap_begin = ext4_dio_iomap_begin};

// Runs when every bio of the request completed: for an asynchronous request in the
// volume's completion queue, else in the caller.
int ext4_dio_end_io(struct kiocb *iocb, ssize_t size, int error, unsigned flags)
{
	if (error || size <= 0 || !(flags & IOMAP_DIO_UNWRITTEN))
		return error;
	return ext4_convert_unwritten_extents(nullptr, file_inode(iocb->ki_filp), iocb->ki_pos, size);
}

const struct iomap_dio_ops ext4_dio_write_ops = {.end_io = ext4_dio_end_io};

// The part direct I/O could not take, through the page cache, written and dropped from it
// again so that the call keeps direct I/O's promise.
ssize_t buffered_rest(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	loff_t pos = iocb->ki_pos;
	ssize_t n = generic_perform_write(file, from, pos);
	if (n <= 0)
		return n;
	int err = filemap_write_and_wait_range(file->f_mapping, pos, pos + n - 1);
	if (err)
		return err;
	invalidate_mapping_pages(file->f_mapping, (pgoff_t)(pos >> PAGE_SHIFT), (pgoff_t)((pos + n - 1) >> PAGE_SHIFT));
	iocb->ki_pos = pos + n;
	return n;
}

ssize_t ext4_direct_IO_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	struct ext4_inode_info *ei = EXT4_I(inode);
	loff_t offset = iocb->ki_pos, end = offset + (loff_t)iov_iter_count(from);
	bool orphaned = false;
	if (end > i_size_read(inode) || end > ei->i_size_on_disk) {
		// Completing asynchronously would update the size outside the inode lock.
		if (!is_sync_kiocb(iocb))
			return buffered_rest(iocb, from);
		handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, 2);
		if (IS_ERR(handle))
			return PTR_ERR(handle);
		int err = ext4_orphan_add(handle, inode);
		if (err) {
			ext4_journal_stop(handle);
			return err;
		}
		down_write(&ei->i_data_sem);
		ei->i_size_on_disk = i_size_read(inode);
		up_write(&ei->i_data_sem);
		ext4_journal_stop(handle);
		orphaned = true;
	}
	ssize_t ret = iomap_dio_rw(iocb, from, &ext4_dio_iomap_ops, &ext4_dio_write_ops);
	if (ret >= 0 && ret != -EIOCBQUEUED && iov_iter_count(from)) {
		ssize_t more = buffered_rest(iocb, from);
		if (more > 0)
			ret += more;
		else if (!ret)
			ret = more;
	}
	if (ret < 0 && ret != -EIOCBQUEUED && end > i_size_read(inode)) {
		// Blocks the failed write allocated past the size go again.
		down_write(&ei->i_mmap_sem);
		truncate_pagecache(inode, i_size_read(inode));
		ext4_truncate(inode);
		up_write(&ei->i_mmap_sem);
	}
	if (orphaned) {
		handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, 2);
		if (IS_ERR(handle)) {
			if (inode->i_nlink)
				ext4_orphan_del(nullptr, inode);
			return ret ? ret : PTR_ERR(handle);
		}
		if (inode->i_nlink)
			ext4_orphan_del(handle, inode);
		if (ret > 0) {
			loff_t done = offset + ret;
			down_write(&ei->i_data_sem);
			if (done > ei->i_size_on_disk)
				ei->i_size_on_disk = done;
			up_write(&ei->i_data_sem);
			if (done > i_size_read(inode))
				i_size_write(inode, done);
			(void)ext4_mark_inode_dirty(handle, inode);
		}
		int err = ext4_journal_stop(handle);
		if (!ret)
			ret = err;
	}
	return ret;
}

} // namespace

extern "C" {

bool ext4_dio_allowed(struct inode *inode)
{
	// Contents encrypted in software go through the page cache, where their bounce pages
	// are; inline encryption serves direct I/O too (of whole blocks, fscrypt_dio_supported).
	return !ext4_should_journal_data(inode) && !(ext4_inode_flags(inode) & (EXT4_INLINE_DATA_FL | EXT4_VERITY_FL)) &&
	       (!(inode->i_flags & S_ENCRYPTED) || fscrypt_inode_uses_inline_crypto(inode));
}

ssize_t ext4_dio_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	if (iocb->ki_pos >= i_size_read(inode))
		return 0;
	if (iocb->ki_flags & IOCB_NOWAIT) {
		if (!inode_trylock_shared(inode))
			return -EAGAIN;
	} else {
		inode_lock_shared(inode);
	}
	ssize_t ret = iomap_dio_rw(iocb, to, &ext4_dio_iomap_ops, nullptr);
	inode_unlock_shared(inode);
	return ret;
}

// 0 sends the request through the page cache; writes come with the inode lock held.
ssize_t ext4_dio_dispatch(struct kiocb *iocb, struct iov_iter *iter)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	if (!ext4_dio_allowed(inode) || !fscrypt_dio_supported(iocb, iter))
		return 0;
	loff_t pos = iocb->ki_pos;
	size_t count = iov_iter_count(iter);
	trace_ext4_direct_IO_enter(inode, pos, count, iov_iter_rw(iter));
	ssize_t ret = iov_iter_rw(iter) == READ ? ext4_dio_read(iocb, iter) : ext4_direct_IO_write(iocb, iter);
	trace_ext4_direct_IO_exit(inode, pos, count, iov_iter_rw(iter), (int)ret);
	return ret;
}

} // extern "C"
