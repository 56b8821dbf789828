// Online extent exchange (defragmentation): the blocks behind a range of a file change
// places with the blocks behind the same-sized range of a donor file, one page piece at a
// time. The file's data is written into the donor's blocks before the exchange, so the file
// reads the same throughout and its new blocks hold its data before the transaction that
// hands them over commits.
#include <ombri/bio.h>
#include <ombri/bug.h>
#include <ombri/buffer_head.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/jbd2.h>
#include <ombri/mount.h>
#include <ombri/pagemap.h>
#include <ombri/quotaops.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/ext4.h>

#include "ext4_extents.h"
#include "ext4_internal.h"
#include "ext4_io.h"
#include "mballoc.h"

namespace {

constexpr int EXT4_HT_MOVE_EXTENTS = 9;

u32 eof_blocks(struct inode *inode)
{
	return (u32)((i_size_read(inode) + i_blocksize(inode) - 1) >> inode->i_blkbits);
}

// Whether every block of [from, from + count) lies in extents of the given state.
bool all_unwritten(struct inode *inode, u32 from, u32 count, int *err)
{
	struct extent_path_level *path = nullptr;
	bool yes = true;
	for (u32 end = from + count; from < end;) {
		path = ext4_find_extent(inode, from, &path, EXTENT_READ_NO_CACHE);
		if (IS_ERR(path)) {
			*err = (int)PTR_ERR(path);
			return false;
		}
		struct ext4_extent *ex = path[path[0].p_level].p_ext;
		if (!ex || le32_to_cpu(ex->ee_block) > from ||
		    from - le32_to_cpu(ex->ee_block) >= ext4_ext_get_actual_len(ex) || !ext4_ext_is_unwritten(ex)) {
			yes = false;
			break;
		}
		from = le32_to_cpu(ex->ee_block) + ext4_ext_get_actual_len(ex);
	}
	ext4_free_ext_path(path);
	return yes;
}

int drop_buffers(struct page *page)
{
	if (page_has_buffers(page) && !try_to_release_page(page, 0))
		return -EBUSY;
	return 0;
}

// Writes blocks [first, first + n) of the page to the disk at pblk and waits.
int write_blocks(struct inode *inode, struct page *page, unsigned first, unsigned n, u64 pblk)
{
	struct bio *bio = bio_alloc(GFP_NOFS, 1);
	if (!bio)
		return -ENOMEM;
	bio_set_dev(bio, inode->i_sb->s_bdev);
	bio->bi_iter.bi_sector = pblk << (inode->i_blkbits - 9);
	bio->bi_opf = REQ_OP_WRITE | REQ_SYNC;
	unsigned bs = i_blocksize(inode);
	int err = bio_add_page(bio, page, n * bs, first * bs) == (int)(n * bs) ? submit_bio_wait(bio) : -EIO;
	bio_put(bio);
	return err;
}

// The file's data of the piece goes to the donor's blocks behind [dblk, dblk + n), which
// then count as written.
int copy_to_donor(handle_t *handle, struct inode *donor, struct page *page, unsigned first, u32 dblk, unsigned n)
{
	for (unsigned done = 0; done < n;) {
		struct ext4_map_blocks map = {};
		map.m_lblk = dblk + done;
		map.m_len = n - done;
		int ret = ext4_map_blocks(nullptr, donor, &map, 0);
		if (ret < 0)
			return ret;
		if (ret == 0) {
			done += map.m_len ? map.m_len : 1; /* a hole: the exchange passes it by */
			continue;
		}
		int err = write_blocks(donor, page, first + done, (unsigned)ret, map.m_pblk);
		if (err)
			return err;
		if (map.m_flags & EXT4_MAP_UNWRITTEN) {
			struct ext4_map_blocks conv = {};
			conv.m_lblk = map.m_lblk;
			conv.m_len = (u32)ret;
			int c = ext4_map_blocks(handle, donor, &conv,
						EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT | EXT4_GET_BLOCKS_CONVERT);
			if (c < 0)
				return c;
		}
		done += (unsigned)ret;
	}
	return 0;
}

// One piece: n blocks from block `first` of the file's page `opage` and the donor's page
// `dpage`. Returns the blocks exchanged; an error goes to *err.
u32 move_piece(struct file *ofile, struct inode *donor, pgoff_t opage, pgoff_t dpage, unsigned first, unsigned n,
	       bool unwritten, int *err)
{
	struct inode *orig = file_inode(ofile);
	unsigned per_page = (unsigned)(PAGE_SIZE >> orig->i_blkbits);
	u32 oblk = (u32)(opage * per_page + first), dblk = (u32)(dpage * per_page + first);
	int credits = 3 * ext4_chunk_credits(orig, (int)per_page, 1);
	int retries = 0, busy = 0;
	u32 replaced = 0;
again:
	*err = 0;
	// The page of the inode at the lower address is locked first.
	struct page *op = nullptr, *dp = nullptr;
	for (int k = 0; k < 2; k++) {
		if ((k == 0) == (orig < donor)) {
			op = read_mapping_page(orig->i_mapping, opage, ofile);
			if (IS_ERR(op)) {
				*err = (int)PTR_ERR(op);
				op = nullptr;
				break;
			}
			lock_page(op);
		} else {
			dp = find_or_create_page(donor->i_mapping, dpage, GFP_NOFS);
			if (!dp) {
				*err = -ENOMEM;
				break;
			}
		}
	}
	if (*err) {
		if (op) {
			unlock_page(op);
			put_page(op);
		}
		if (dp) {
			unlock_page(dp);
			put_page(dp);
		}
		return 0;
	}
	wait_on_page_writeback(op);
	wait_on_page_writeback(dp);
	handle_t *handle = ext4_journal_start(orig, EXT4_HT_MOVE_EXTENTS, credits);
	if (IS_ERR(handle)) {
		*err = (int)PTR_ERR(handle);
		goto unlock;
	}
	if (!PageUptodate(op)) {
		*err = -EIO;
		goto stop;
	}
	if (unwritten) {
		// Unwritten on both sides: nothing to copy.
		ext4_lock_two_maps(orig, donor);
		bool both = all_unwritten(orig, oblk, n, err) && all_unwritten(donor, dblk, n, err);
		if (both && !*err) {
			*err = drop_buffers(op);
			if (!*err)
				*err = drop_buffers(dp);
			if (!*err)
				replaced = (u32)ext4_swap_extents(handle, orig, donor, oblk, dblk, n, 1, err);
		}
		ext4_unlock_two_maps(orig, donor);
		if (both || *err)
			goto stop;
	}
	*err = copy_to_donor(handle, donor, op, first, dblk, n);
	if (*err)
		goto stop;
	ext4_lock_two_maps(orig, donor);
	*err = drop_buffers(op);
	if (!*err)
		*err = drop_buffers(dp);
	if (!*err)
		replaced = (u32)ext4_swap_extents(handle, orig, donor, oblk, dblk, n, 0, err);
	ext4_unlock_two_maps(orig, donor);
	if (replaced)
		*err = 0; /* keep the blocks exchanged */
stop: {
	int stop = ext4_journal_stop(handle);
	if (!*err)
		*err = stop;
}
unlock:
	unlock_page(op);
	unlock_page(dp);
	put_page(op);
	put_page(dp);
	// The donor's cached page read its old blocks.
	truncate_inode_pages_range(donor->i_mapping, (loff_t)dpage << PAGE_SHIFT, ((loff_t)(dpage + 1) << PAGE_SHIFT) - 1);
	if (*err == -ENOSPC && !replaced && ext4_should_retry_alloc(orig->i_sb, &retries))
		goto again;
	if (*err == -EBUSY && !replaced && busy++ < 4 && EXT4_SB(orig->i_sb)->journal &&
	    !jbd2_journal_force_commit_nested(EXT4_SB(orig->i_sb)->journal))
		goto again;
	return replaced;
}

// The request's limits and the files' sizes: -errno, or 0 with *len cut to both files.
int check_args(struct inode *orig, struct inode *donor, u64 o, u64 d, u64 *len)
{
	if (donor->i_mode & (S_ISUID | S_ISGID))
		return -EINVAL;
	if (IS_IMMUTABLE(donor) || IS_APPEND(donor))
		return -EPERM;
	if (IS_SWAPFILE(orig) || IS_SWAPFILE(donor))
		return -EBUSY;
	if (IS_NOQUOTA(orig) && IS_NOQUOTA(donor))
		return -EBUSY;
	if (!(ext4_inode_flags(orig) & EXT4_EXTENTS_FL) || !(ext4_inode_flags(donor) & EXT4_EXTENTS_FL))
		return -EOPNOTSUPP;
	if (!i_size_read(orig) || !i_size_read(donor))
		return -EINVAL;
	u64 per_page = PAGE_SIZE >> orig->i_blkbits;
	if ((o & (per_page - 1)) != (d & (per_page - 1)))
		return -EINVAL;
	if (o >= EXTENT_LBLK_END || d >= EXTENT_LBLK_END || *len >= (1ull << 32) || o + *len >= EXTENT_LBLK_END ||
	    d + *len >= EXTENT_LBLK_END)
		return -EINVAL;
	const struct {
		struct inode *inode;
		u64 start;
	} sides[2] = {{orig, o}, {donor, d}};
	for (const auto &s : sides) {
		u64 eof = eof_blocks(s.inode);
		if (eof <= s.start)
			*len = 0;
		else if (eof < s.start + *len - 1)
			*len = eof - s.start;
	}
	return *len ? 0 : -EINVAL;
}

} // namespace

extern "C" int ext4_mext_move_range(struct file *ofile, struct file *dfile, u64 orig_start, u64 donor_start, u64 len,
				    u64 *moved)
{
	struct inode *orig = file_inode(ofile), *donor = file_inode(dfile);
	*moved = 0;
	if (orig->i_sb != donor->i_sb || orig == donor || !S_ISREG(orig->i_mode) || !S_ISREG(donor->i_mode))
		return -EINVAL;
	struct super_block *sb = orig->i_sb;
	if (EXT4_SB(sb)->journal && (ext4_should_journal_data(orig) || ext4_should_journal_data(donor))) {
		ext4_log(sb, KERN_ERR, "Online defrag not supported with data journaling");
		return -EOPNOTSUPP;
	}
	if ((orig->i_flags & S_ENCRYPTED) || (donor->i_flags & S_ENCRYPTED)) {
		ext4_log(sb, KERN_ERR, "Online defrag not supported for encrypted files");
		return -EOPNOTSUPP;
	}
	lock_two_nondirectories(orig, donor);
	inode_dio_wait(orig);
	inode_dio_wait(donor);
	// Delayed blocks get their places first: the exchange works on the trees.
	int err = filemap_write_and_wait(orig->i_mapping);
	if (!err)
		err = filemap_write_and_wait(donor->i_mapping);
	if (err)
		goto out;
	ext4_lock_two_maps(orig, donor);
	err = check_args(orig, donor, orig_start, donor_start, &len);
	if (err) {
		ext4_unlock_two_maps(orig, donor);
		goto out;
	}
	{
		unsigned per_page = (unsigned)(PAGE_SIZE >> orig->i_blkbits);
		u32 o = (u32)orig_start, d = (u32)donor_start, end = (u32)(orig_start + len);
		struct extent_path_level *path = nullptr;
		while (o < end) {
			path = ext4_find_extent(orig, o, &path, EXTENT_READ_NO_CACHE);
			if (IS_ERR(path)) {
				err = (int)PTR_ERR(path);
				path = nullptr;
				break;
			}
			struct ext4_extent *ex = path[path[0].p_level].p_ext;
			if (!ex) {
				err = -ENODATA;
				break;
			}
			u32 ex_start = le32_to_cpu(ex->ee_block), ex_len = ext4_ext_get_actual_len(ex);
			bool unwritten = ext4_ext_is_unwritten(ex);
			if (ex_start + ex_len <= o) {
				u32 next = ext4_ext_next_mapped_block(path);
				if (next == EXTENT_LBLK_END) {
					err = -ENODATA;
					break;
				}
				d += next - o;
				o = next;
				continue;
			}
			if (ex_start > o) {
				d += ex_start - o;
				o = ex_start;
				if (o >= end)
					break;
			}
			u32 n = ex_start + ex_len - o;
			n = min_t(u32, n, end - o);
			n = min_t(u32, n, per_page - o % per_page);
			ext4_free_ext_path(path);
			path = nullptr;
			ext4_unlock_two_maps(orig, donor);
			(void)move_piece(ofile, donor, o / per_page, d / per_page, o % per_page, n, unwritten, &err);
			ext4_lock_two_maps(orig, donor);
			if (err < 0)
				break;
			o += n;
			d += n;
		}
		ext4_free_ext_path(path);
		*moved = min_t(u64, (u64)o - orig_start, len);
		ext4_unlock_two_maps(orig, donor);
		if (*moved) {
			ext4_discard_preallocations(orig);
			ext4_discard_preallocations(donor);
		}
	}
out:
	unlock_two_nondirectories(orig, donor);
	return err;
}

// EXT4_IOC_MOVE_EXTENTS: the file open for reading and writing, the donor named by its
// descriptor open for writing; the request goes back with the count moved.
extern "C" long ext4_ioctl_move_extents(struct file *filp, struct ext4_move_extents_request __user *arg)
{
	if (!(filp->f_mode & FMODE_READ) || !(filp->f_mode & FMODE_WRITE))
		return -EBADF;
	struct ext4_move_extents_request me;
	if (copy_from_user(&me, arg, sizeof(me)))
		return -EFAULT;
	me.blocks_moved = 0;
	struct fd donor = fdget(me.donor_descriptor);
	if (!donor.file)
		return -EBADF;
	struct super_block *sb = file_inode(filp)->i_sb;
	long err;
	if (!(donor.file->f_mode & FMODE_WRITE)) {
		err = -EBADF;
	} else if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) {
		ext4_log(sb, KERN_ERR, "Online defrag not supported with bigalloc");
		err = -EOPNOTSUPP;
	} else {
		err = mnt_want_write(filp->f_path.mnt);
		if (!err) {
			err = ext4_mext_move_range(filp, donor.file, me.first_block, me.donor_first_block, me.block_count,
						   &me.blocks_moved);
			mnt_drop_write(filp->f_path.mnt);
		}
		if (copy_to_user(arg, &me, sizeof(me)))
			err = -EFAULT;
	}
	fdput(donor);
	return err;
}
