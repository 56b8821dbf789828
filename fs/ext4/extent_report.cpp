// Reports of a file's mapping to user space: FIEMAP over the extent tree (delayed blocks
// from the status cache in the holes), over the block map for other files, the location
// of the extended attributes, and the status cache's own report.
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fiemap.h>
#include <ombri/fs.h>
#include <uapi/ombri/ext4.h>

#include "ext4_extents.h"
#include "ext4_internal.h"
#include "xattr.h"

// Both reports go through fiemap_common, which deals with inline data, precaching and flags, turns
// the byte range into blocks and calls the chosen fill function. fill_fiemap_extents walks the
// extent tree piece by piece and searches the gaps for delayed blocks; fill_cache_report lists
// what the status cache holds. A positive return from fiemap_fill_next_extent means that no
// further extent is wanted, and becomes 0 for the caller.
extern "C" int ext4_get_block_create(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create);

namespace {

// Both block numbers are inclusive.
typedef int (*fill_fn)(struct inode *inode, u32 first, u32 last, struct fiemap_extent_info *fieinfo);

int xattr_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo)
{
	unsigned bits = inode->i_blkbits;
	u64 physical = 0, length = 0;
	u32 flags = FIEMAP_EXTENT_LAST;
	if (ext4_test_inode_state(inode, EXT4_STATE_IN_INODE_XATTRS)) {
		struct ext4_iloc iloc;
		int err = ext4_get_inode_loc(inode, &iloc);
		if (err)
			return err;
		// In-inode attributes follow the fixed 128 bytes and the extra fields. With 256-byte
		// inodes and i_extra_isize 32, offset is 160 and length 96.
		unsigned offset = EXT4_GOOD_OLD_INODE_SIZE + EXT4_I(inode)->i_extra_isize;
		physical = ((u64)iloc.bh->b_blocknr << bits) + iloc.offset + offset;
		length = (u64)EXT4_SB(inode->i_sb)->inode_size - offset;
		flags |= FIEMAP_EXTENT_DATA_INLINE;
		brelse(iloc.bh);
	} else {
		physical = EXT4_I(inode)->i_xattr_block << bits;
		length = inode->i_sb->s_blocksize;
	}
	int err = 0;
	// A zero address means that the inode has no attribute block; nothing is reported and the call
	// succeeds.
	if (physical)
		err = fiemap_fill_next_extent(fieinfo, 0, physical, length, flags);
	return err < 0 ? err : 0;
}

// The delayed extent of the status cache that starts in [from, to], if any.
bool delayed_in(struct inode *inode, u32 from, u32 to, struct extent_status *es)
{
	// The range is empty when the caller's piece already ends at EXTENT_LBLK_END.
	if (to < from)
		return false;
	ext4_es_find_range(inode, ext4_es_match_delayed, from, to, es);
	if (!es->es_len)
		return false;
	// The cache can return an extent that begins before the range. With from 10 and an extent of 8
	// blocks at 6, cut is 4 and blocks 10 to 13 remain. The far end is left for the caller to
	// trim.
	if (es->es_lblk < from) {
		u32 cut = from - es->es_lblk;
		if (cut >= es->es_len)
			return false;
		es->es_lblk = from;
		es->es_len -= cut;
	}
	return true;
}

int fill_fiemap_extents(struct inode *inode, u32 block, u32 last, struct fiemap_extent_info *fieinfo)
{
	unsigned bits = inode->i_blkbits;
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct extent_path_level *path = nullptr;
	int err = 0;
	while (block <= last && !err) {
		// Held only while the map is read. It is dropped before fiemap_fill_next_extent, which
		// copies to user memory and may fault.
		down_read(&ei->i_data_sem);
		path = ext4_find_extent(inode, block, &path, 0);
		if (IS_ERR(path)) {
			up_read(&ei->i_data_sem);
			err = (int)PTR_ERR(path);
			// Keeps the error pointer from reaching ext4_free_ext_path below.
			path = nullptr;
			break;
		}
		int depth = path[0].p_level;
		struct ext4_extent *ex = path[depth].p_ext;
		if (!ex && depth) {
			up_read(&ei->i_data_sem);
			ext4_inode_error(inode, "path[%d].p_hdr == NULL", depth);
			err = -EFSCORRUPTED;
			break;
		}
		u32 next = ext4_ext_next_mapped_block(path);
		// The piece from block: a gap before an extent, the extent itself, or the gap after.
		u32 start = block, len;
		u64 phys = 0;
		u32 flags = 0;
		bool gap;
		// An empty tree: the whole rest of the request is one gap, with no extent after it.
		if (!ex) {
			gap = true;
			len = last - block + 1;
			next = EXTENT_LBLK_END;
		} else {
			u32 eb = le32_to_cpu(ex->ee_block);
			unsigned el = ext4_ext_get_actual_len(ex);
			if (block < eb) {
				gap = true;
				len = eb - block;
				next = eb;
			} else if (block >= eb + el) {
				// For an extent over blocks 100 to 109, block 112 and next 120, the gap is 8
				// blocks long.
				gap = true;
				len = next - block;
			} else {
				gap = false;
				// Only the part from block on is reported. For 10 blocks at 100 mapped to 5000,
				// block 104 gives length 6 and physical 5004.
				len = eb + el - block;
				phys = ext4_ext_pblock(ex) + (block - eb);
				if (ext4_ext_is_unwritten(ex))
					flags |= FIEMAP_EXTENT_UNWRITTEN;
			}
		}
		up_read(&ei->i_data_sem);
		// A piece of no length would keep the loop at the same block forever, so it is treated as
		// corruption.
		if (len == 0) {
			ext4_inode_error(inode, "es.es_len == 0");
			err = -EFSCORRUPTED;
			break;
		}
		if (gap) {
			// Only delayed blocks of the gap are reported.
			u32 gap_end = len > last - block ? last : block + len - 1;
			struct extent_status es;
			if (!delayed_in(inode, block, gap_end, &es)) {
				// Summed in 64 bits because block + len can exceed 32 bits near the end of the
				// block range.
				if ((u64)block + len > last)
					break;
				block += len;
				continue;
			}
			// The rest of the gap is not lost: the next turn starts right after this delayed
			// extent and searches again.
			start = es.es_lblk;
			len = es.es_len;
			if ((u64)start + len - 1 > gap_end)
				len = gap_end - start + 1;
			flags = FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
			phys = 0;
		}
		u32 piece_end = start + len; /* exclusive */
		// With no extent after it, the piece is the last unless delayed blocks follow.
		struct extent_status after;
		if (next == EXTENT_LBLK_END && !delayed_in(inode, piece_end, EXTENT_LBLK_END - 1, &after))
			flags |= FIEMAP_EXTENT_LAST;
		if ((u64)piece_end - 1 > last)
			len = last - start + 1;
		err = fiemap_fill_next_extent(fieinfo, (u64)start << bits, phys << bits, (u64)len << bits, flags);
		if (err) {
			err = err < 0 ? err : 0;
			break;
		}
		if (flags & FIEMAP_EXTENT_LAST)
			break;
		block = piece_end;
	}
	ext4_free_ext_path(path);
	return err;
}

int fill_cache_report(struct inode *inode, u32 block, u32 last, struct fiemap_extent_info *fieinfo)
{
	unsigned bits = inode->i_blkbits;
	while (block <= last) {
		struct extent_status es;
		u32 next = 0;
		// The report ends at the first block the cache doesn't know; nothing is read from the
		// extent tree to fill it.
		if (!ext4_es_lookup_extent(inode, block, &next, &es))
			break;
		u32 flags = 0;
		u64 phys = ext4_es_pblock(&es);
		if (ext4_es_is_unwritten(&es))
			flags |= FIEMAP_EXTENT_UNWRITTEN;
		if (ext4_es_is_delayed(&es)) {
			flags |= FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
			phys = 0;
		}
		if (ext4_es_is_hole(&es)) {
			flags |= EXTENT_REPORT_HOLE;
			phys = 0;
		}
		if (next == 0)
			flags |= FIEMAP_EXTENT_LAST;
		// The cached extent is reported whole, even where it begins before block or runs past
		// last.
		int ret = fiemap_fill_next_extent(fieinfo, (u64)es.es_lblk << bits, phys << bits, (u64)es.es_len << bits,
						  flags);
		if (ret)
			return ret < 0 ? ret : 0;
		// A next block that doesn't advance would repeat the same extent endlessly.
		if (next == 0 || next <= block)
			break;
		block = next;
	}
	return 0;
}

int fiemap_common(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len, fill_fn fill)
{
	if (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL) {
		int has_inline = 1;
		int err = ext4_inline_fiemap(inode, fieinfo, &has_inline, start, len);
		// has_inline comes back as 0 when the data no longer lies in the inode; the block-based
		// report then goes on.
		if (has_inline)
			return err;
	}
	if (fieinfo->fi_flags & FIEMAP_FLAG_CACHE) {
		int err = ext4_ext_precache(inode);
		if (err)
			return err;
		// Cleared once served, as fiemap_check_flags below would refuse a flag missing from its
		// list.
		fieinfo->fi_flags &= ~FIEMAP_FLAG_CACHE;
	}
	bool report = fill == fill_cache_report;
	if (!report && !(ext4_inode_flags(inode) & EXT4_EXTENTS_FL))
		return generic_block_fiemap(inode, fieinfo, start, len, ext4_get_block_create);
	int err = fiemap_check_flags(fieinfo, report ? FIEMAP_FLAG_XATTR : FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR);
	if (err)
		return err;
	if (fieinfo->fi_flags & FIEMAP_FLAG_XATTR)
		return xattr_fiemap(inode, fieinfo);
	if (!len)
		return 0;
	unsigned bits = inode->i_blkbits;
	u64 first = start >> bits;
	// Inclusive, hence the - 1, and a len of 0 must have returned earlier. With 4096-byte blocks,
	// start 4096 and len 4097 cover blocks 1 to 2.
	u64 last = (start + len - 1) >> bits;
	// A wrapped sum or a range past the largest block number is clamped, so that the casts to u32
	// lose nothing.
	if (start + len - 1 < start || last > EXTENT_LBLK_END - 1)
		last = EXTENT_LBLK_END - 1;
	if (first > last)
		return 0;
	return fill(inode, (u32)first, (u32)last, fieinfo);
}

} // namespace

extern "C" {

int ext4_inode_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len)
{
	return fiemap_common(inode, fieinfo, start, len, fill_fiemap_extents);
}

int ext4_extent_cache_report(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len)
{
	if (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL) {
		// The flag alone doesn't decide; the inline state is read again under xattr_sem. A file
		// with inline data gives an empty, successful report.
		down_read(&EXT4_I(inode)->xattr_sem);
		bool has = ext4_has_inline_data(inode);
		up_read(&EXT4_I(inode)->xattr_sem);
		if (has)
			return 0;
	}
	return fiemap_common(inode, fieinfo, start, len, fill_cache_report);
}

} // extern "C"
