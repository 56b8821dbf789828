// ext4's storage of fs-verity metadata: the Merkle tree from i_size rounded up to 64 KiB,
// the descriptor after it, and the descriptor's size in the last 4 bytes of the file's last
// block, found again from the last extent. While the tree is built the inode is an orphan,
// so that a crash leaves only blocks the next mount truncates.
//
// The blocks past the data are allocated in a handle each and written straight to the
// device, as direct I/O writes: the buffered write paths keep their end-of-file rules, and
// the file's pages past the size only ever hold what reads bring in.
#include <ombri/bio.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/mm.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/quotaops.h>
#include <ombri/blkdev.h>
#include <ombri/sched.h>
#include <ombri/string.h>

#include "ext4_dir.h"
#include "ext4_extents.h"
#include "ext4_internal.h"
#include "ext4_io.h"
#include "ext4_verity.h"
#include "xattr.h"

namespace {

// One block of the file at `lblk` allocated if needed and written with `count` bytes of
// `buf` at `offset` in it; the rest of a new block is zero, of an old one kept.
int verity_write_block(struct inode *inode, u32 lblk, const u8 *buf, unsigned offset, unsigned count)
{
	struct super_block *sb = inode->i_sb;
	const unsigned bs = (unsigned)sb->s_blocksize;
	struct ext4_map_blocks map = {};
	map.m_lblk = lblk;
	map.m_len = 1;
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_MAP_BLOCKS, ext4_chunk_credits(inode, 1, 1));
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	int ret = ext4_map_blocks(handle, inode, &map, EXT4_GET_BLOCKS_CREATE);
	int err = ext4_journal_stop(handle);
	if (ret < 0)
		return ret;
	if (ret == 0)
		return -ENOSPC;
	if (err)
		return err;
	struct page *page = alloc_page(GFP_NOFS);
	if (!page)
		return -ENOMEM;
	u8 *kaddr = (u8 *)page_address(page);
	const sector_t sector = (sector_t)map.m_pblk << (inode->i_blkbits - 9);
	if (count < bs) {
		if (map.m_flags & EXT4_MAP_NEW) {
			memset(kaddr, 0, bs);
		} else {
			struct bio *rbio = bio_alloc(GFP_NOFS, 1);
			bio_set_dev(rbio, sb->s_bdev);
			rbio->bi_iter.bi_sector = sector;
			rbio->bi_opf = REQ_OP_READ;
			bio_add_page(rbio, page, bs, 0);
			err = submit_bio_wait(rbio);
			bio_put(rbio);
			if (err) {
				__free_page(page);
				return err;
			}
		}
	}
	memcpy(kaddr + offset, buf, count);
	struct bio *bio = bio_alloc(GFP_NOFS, 1);
	bio_set_dev(bio, sb->s_bdev);
	bio->bi_iter.bi_sector = sector;
	bio->bi_opf = REQ_OP_WRITE | REQ_SYNC;
	bio_add_page(bio, page, bs, 0);
	err = submit_bio_wait(bio);
	bio_put(bio);
	__free_page(page);
	return err;
}

int ext4_verity_pagecache_write(struct inode *inode, const void *buf, size_t count, loff_t pos)
{
	if ((u64)pos + count > (u64)inode->i_sb->s_maxbytes)
		return -EFBIG;
	const unsigned bs = (unsigned)inode->i_sb->s_blocksize;
	const u8 *p = (const u8 *)buf;
	while (count) {
		unsigned offset = (unsigned)(pos & (bs - 1));
		unsigned n = (unsigned)min_t(size_t, bs - offset, count);
		int err = verity_write_block(inode, (u32)(pos >> inode->i_blkbits), p, offset, n);
		if (err)
			return err;
		// A stale cached copy of the page would hide what was written.
		truncate_inode_pages_range(inode->i_mapping, pos & ~(loff_t)(PAGE_SIZE - 1),
					   (pos | (loff_t)(PAGE_SIZE - 1)));
		p += n;
		pos += n;
		count -= n;
	}
	return 0;
}

int ext4_verity_pagecache_read(struct inode *inode, void *buf, size_t count, loff_t pos)
{
	u8 *p = (u8 *)buf;
	while (count) {
		size_t n = min_t(size_t, PAGE_SIZE - (pos & (PAGE_SIZE - 1)), count);
		struct page *page = read_mapping_page(inode->i_mapping, (pgoff_t)(pos >> PAGE_SHIFT), nullptr);
		if (IS_ERR(page))
			return (int)PTR_ERR(page);
		memcpy(p, (u8 *)page_address(page) + (pos & (PAGE_SIZE - 1)), n);
		put_page(page);
		p += n;
		pos += n;
		count -= n;
	}
	return 0;
}

// Where the descriptor's size field lies for a descriptor of `desc_size` bytes at
// `desc_pos`: the last 4 bytes of the block in which the descriptor ends, of the next block
// when fewer than 4 bytes are left.
loff_t size_field_pos(loff_t desc_pos, size_t desc_size, unsigned bs)
{
	return (loff_t)round_up((u64)desc_pos + desc_size + 4, (u64)bs) - 4;
}

void verity_cleanup(struct inode *inode)
{
	truncate_inode_pages(inode->i_mapping, inode->i_size);
	int err = ext4_truncate(inode);
	if (err)
		ext4_warn(inode->i_sb, "inode #%lu: couldn't truncate verity metadata (err %d)", inode->i_ino, err);
	ext4_orphan_del(nullptr, inode);
	ext4_clear_inode_state(inode, EXT4_STATE_VERITY_BUILDING);
}

} // namespace

extern "C" {

loff_t ext4_verity_metadata_start(struct inode *inode)
{
	return round_up(inode->i_size, (loff_t)EXT4_VERITY_METADATA_ALIGN);
}

static int ext4_begin_enable_verity(struct file *filp)
{
	struct inode *inode = file_inode(filp);
	if (ext4_test_inode_state(inode, EXT4_STATE_VERITY_BUILDING))
		return -EBUSY;
	// (No jbd2 inode is attached: the tree's blocks go straight to the device, and until
	// the flag is set the inode is an orphan whose blocks past the size a crash truncates,
	// so no ordered data has to wait for a commit.)
	int err = dquot_initialize(inode);
	if (err)
		return err;
	err = ext4_convert_inline_data(inode);
	if (err)
		return err;
	if (!(ext4_inode_flags(inode) & EXT4_EXTENTS_FL)) {
		ext4_warn(inode->i_sb, "inode #%lu: comm %s: verity is only allowed on extent-based files",
			  inode->i_ino, current->comm);
		return -EOPNOTSUPP;
	}
	// The descriptor is found from the last block: nothing may lie past the data.
	err = ext4_truncate(inode);
	if (err)
		return err;
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, 2);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	err = ext4_orphan_add(handle, inode);
	if (!err)
		ext4_set_inode_state(inode, EXT4_STATE_VERITY_BUILDING);
	ext4_journal_stop(handle);
	return err;
}

static int ext4_end_enable_verity(struct file *filp, const void *desc, size_t desc_size, u64 merkle_tree_size)
{
	struct inode *inode = file_inode(filp);
	if (!desc) {
		verity_cleanup(inode);
		return 0;
	}
	const unsigned bs = (unsigned)inode->i_sb->s_blocksize;
	const loff_t desc_pos = (loff_t)round_up((u64)ext4_verity_metadata_start(inode) + merkle_tree_size, (u64)bs);
	__le32 size_le = cpu_to_le32((u32)desc_size);
	int err = ext4_verity_pagecache_write(inode, desc, desc_size, desc_pos);
	if (!err)
		err = ext4_verity_pagecache_write(inode, &size_le, sizeof(size_le), size_field_pos(desc_pos, desc_size, bs));
	// Every page, data and metadata, is on disk before the flag is.
	if (!err)
		err = filemap_write_and_wait(inode->i_mapping);
	if (err)
		goto cleanup;
	{
		handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, 2);
		if (IS_ERR(handle)) {
			err = (int)PTR_ERR(handle);
			goto cleanup;
		}
		struct ext4_iloc iloc;
		err = ext4_orphan_del(handle, inode);
		if (!err)
			err = ext4_reserve_inode_write(handle, inode, &iloc);
		if (!err) {
			ext4_set_inode_flag(inode, EXT4_VERITY_FL);
			ext4_sync_vfs_flags(inode);
			err = ext4_mark_iloc_dirty(handle, inode, &iloc);
		}
		ext4_journal_stop(handle);
		if (err)
			goto cleanup;
	}
	ext4_clear_inode_state(inode, EXT4_STATE_VERITY_BUILDING);
	return 0;
cleanup:
	verity_cleanup(inode);
	return err;
}

static int ext4_get_verity_descriptor_location(struct inode *inode, size_t *desc_size_ret, loff_t *desc_pos_ret)
{
	if (!(ext4_inode_flags(inode) & EXT4_EXTENTS_FL)) {
		ext4_inode_error(inode, "verity file doesn't use extents");
		return -EFSCORRUPTED;
	}
	struct extent_path_level *path = ext4_find_extent(inode, 0xFFFFFFFEu, nullptr, 0);
	if (IS_ERR(path))
		return (int)PTR_ERR(path);
	const struct ext4_extent *last = path[path[0].p_level].p_ext;
	if (!last) {
		ext4_free_ext_path(path);
		ext4_inode_error(inode, "verity file has no extents");
		return -EFSCORRUPTED;
	}
	u64 end_lblk = (u64)le32_to_cpu(last->ee_block) + ext4_ext_get_actual_len(last);
	ext4_free_ext_path(path);
	const unsigned bs = (unsigned)inode->i_sb->s_blocksize;
	const u64 end = end_lblk << inode->i_blkbits;
	__le32 size_le;
	u32 desc_size;
	u64 desc_pos;
	if (end < sizeof(size_le))
		goto corrupted;
	{
		int err = ext4_verity_pagecache_read(inode, &size_le, sizeof(size_le), (loff_t)(end - sizeof(size_le)));
		if (err)
			return err;
	}
	desc_size = le32_to_cpu(size_le);
	if ((desc_size & 0x80000000u) || desc_size > end - sizeof(size_le))
		goto corrupted;
	desc_pos = (end - sizeof(size_le) - desc_size) & ~(u64)(bs - 1);
	if (desc_pos < (u64)ext4_verity_metadata_start(inode))
		goto corrupted;
	*desc_size_ret = desc_size;
	*desc_pos_ret = (loff_t)desc_pos;
	return 0;
corrupted:
	ext4_inode_error(inode, "verity file corrupted; can't find descriptor");
	return -EFSCORRUPTED;
}

static int ext4_verity_get_descriptor(struct inode *inode, void *buf, size_t buf_size)
{
	size_t desc_size = 0;
	loff_t desc_pos = 0;
	int err = ext4_get_verity_descriptor_location(inode, &desc_size, &desc_pos);
	if (err)
		return err;
	if (buf_size) {
		if (desc_size > buf_size)
			return -ERANGE;
		err = ext4_verity_pagecache_read(inode, buf, desc_size, desc_pos);
		if (err)
			return err;
	}
	return (int)desc_size;
}

static struct page *ext4_verity_read_tree_page(struct inode *inode, pgoff_t index, unsigned long num_ra_pages)
{
	struct address_space *mapping = inode->i_mapping;
	index += (pgoff_t)(ext4_verity_metadata_start(inode) >> PAGE_SHIFT);
	struct page *page = find_get_page_flags(mapping, index, FGP_ACCESSED);
	if (page && PageUptodate(page))
		return page;
	if (page) {
		put_page(page);
	} else if (num_ra_pages > 1) {
		// Read ahead the tree pages not cached yet, as one list, up to the first that
		// cannot be had.
		LIST_HEAD(pool);
		unsigned nr = 0;
		for (unsigned long i = 0; i < num_ra_pages; i++) {
			struct page *cached = find_get_page(mapping, index + i);
			if (cached) {
				put_page(cached);
				continue;
			}
			struct page *p = __page_cache_alloc(readahead_gfp_mask(mapping) | __GFP_NORETRY | __GFP_NOWARN);
			if (!p)
				break;
			p->index = index + i;
			list_add(&p->lru, &pool);
			nr++;
		}
		if (nr) {
			struct blk_plug plug;
			blk_start_plug(&plug);
			ext4_read_pages(mapping, &pool, nullptr, nr, true);
			blk_finish_plug(&plug);
		}
	}
	return read_mapping_page(mapping, index, nullptr);
}

static int ext4_verity_write_tree_block(struct inode *inode, const void *buf, u64 index, int log_blocksize)
{
	loff_t pos = ext4_verity_metadata_start(inode) + (loff_t)(index << log_blocksize);
	return ext4_verity_pagecache_write(inode, buf, (size_t)1 << log_blocksize, pos);
}

const struct fsverity_operations ext4_verity_ops = {
	.begin_enable_verity = ext4_begin_enable_verity,
	.end_enable_verity = ext4_end_enable_verity,
	.get_verity_descriptor = ext4_verity_get_descriptor,
	.read_merkle_tree_page = ext4_verity_read_tree_page,
	.write_merkle_tree_block = ext4_verity_write_tree_block,
};

} // extern "C"
