// Extent trees: judging a node, reading tree blocks, the lookup path from the root to the
// leaf that covers or neighbours a block, the nearest mapped neighbours of a hole, and
// reading a whole tree into the status cache.
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <trace/events/ext4.h>

#include "ext4_extents.h"
#include "ext4_internal.h"

namespace {

// The journal's own inode is recognised by the number kept in the superblock, and only while the
// journal feature is set. ext4_ext_read_tree_block uses the answer to skip the node check for that
// inode's tree blocks.
bool is_journal_inode(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	return ext4_has_compat(sb, EXT4_FEATURE_COMPAT_JOURNAL) &&
	       inode->i_ino == le32_to_cpu(EXT4_SB(sb)->disk_super->s_journal_inode);
}

// With -1 as depth, as ext4_ext_check_header passes it, the first test cannot match and the result
// is the capacity of a whole block: for 4096-byte blocks (4096 - 12) / 12 = 340 entries, with 4
// bytes left over.
unsigned node_capacity(struct inode *inode, int depth)
{
	if ((unsigned)depth == ext_depth(inode))
		return 4;
	return (unsigned)((inode->i_sb->s_blocksize - sizeof(struct ext4_extent_header)) / sizeof(struct ext4_extent));
}

// The entry check: each leaf extent a valid, non-wrapping run after the one before it,
// each index a valid block after the one before it; a non-root node starts where its
// parent entry said. The block reported becomes an overlapping entry's own.
bool entries_valid(struct inode *inode, struct ext4_extent_header *eh, int depth, u64 *pblk, u32 first_lblk,
		   bool root)
{
	unsigned n = le16_to_cpu(eh->eh_entries);
	// An empty node has no first entry to compare with first_lblk. ext4_ext_check_header has
	// already refused empty nodes above the leaf level, so what passes here is an empty leaf.
	if (n == 0)
		return true;
	if (depth == 0) {
		struct ext4_extent *ex = EXT_FIRST_EXTENT(eh);
		// The root has no parent entry, so first_lblk is ignored for it. For other nodes this is
		// the match that ext4_ext_correct_indexes maintains when a leaf's first extent changes its
		// start.
		if (!root && le32_to_cpu(ex->ee_block) != first_lblk)
			return false;
		u32 prev_end = 0;
		for (unsigned i = 0; i < n; i++, ex++) {
			u32 lblk = le32_to_cpu(ex->ee_block);
			unsigned len = ext4_ext_get_actual_len(ex);
			// The sums are done in 64 bits, so they cannot wrap. A zero length fails the first
			// test; the second refuses a last block that does not fit in 32 bits: start 0xFFFFFFFE
			// passes with length 2 and fails with length 3.
			if ((u64)lblk + len <= lblk || (u64)lblk + len - 1 > 0xFFFFFFFFull)
				return false;
			if (!ext4_inode_block_valid(inode, ext4_ext_pblock(ex), len))
				return false;
			if (prev_end && lblk <= prev_end) {
				*pblk = ext4_ext_pblock(ex);
				return false;
			}
			// This is the last block covered, not the one after it: an extent at 100 of length 8
			// gives 107, so 108 is the first start allowed next.
			prev_end = lblk + len - 1;
		}
		return true;
	}
	struct ext4_extent_idx *ix = EXT_FIRST_INDEX(eh);
	if (!root && le32_to_cpu(ix->ei_block) != first_lblk)
		return false;
	u32 prev = 0;
	for (unsigned i = 0; i < n; i++, ix++) {
		if (!ext4_inode_block_valid(inode, ext4_idx_pblock(ix), 1))
			return false;
		u32 b = le32_to_cpu(ix->ei_block);
		if (prev && b <= prev) {
			*pblk = ext4_idx_pblock(ix);
			return false;
		}
		prev = b;
	}
	return true;
}

// Leaf entries into the status cache, gaps between them as holes; never over what is known.
void cache_leaf(struct inode *inode, struct ext4_extent_header *eh)
{
	struct ext4_extent *ex = EXT_FIRST_EXTENT(eh);
	// All ones means that no entry has been seen yet, so the space before the first extent is not
	// recorded as a hole. Being 64 bits wide, prev can hold this mark without clashing with a
	// 32-bit block number.
	u64 prev = ~0ull;
	for (unsigned i = le16_to_cpu(eh->eh_entries); i > 0; i--, ex++) {
		u32 lblk = le32_to_cpu(ex->ee_block);
		unsigned len = ext4_ext_get_actual_len(ex);
		// For extents 0 to 7 and 20 to 23, prev is 8 when the second is reached, and a hole of
		// length 12 is cached at 8.
		if (prev != ~0ull && prev != lblk)
			ext4_es_cache_extent(inode, (u32)prev, lblk - (u32)prev, ~0ull, EXTENT_STATUS_HOLE);
		ext4_es_cache_extent(inode, lblk, len, ext4_ext_pblock(ex),
				     ext4_ext_is_unwritten(ex) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN);
		prev = (u64)lblk + len;
	}
}

u32 start_of(const struct ext4_extent_idx *ix) { return le32_to_cpu(ix->ei_block); }
u32 start_of(const struct ext4_extent *ex) { return le32_to_cpu(ex->ee_block); }

// The last entry of a node whose start is at or below `block`, else the first.
template <typename E> E *binsearch(E *first, unsigned n, u32 block)
{
	// The search starts at the second entry because the first is the answer by default, also when
	// n is 0 and the loop does not run. With starts 0, 10, 20 and block 15, l moves to the third
	// entry, r drops to the second, and l - 1 is the entry at 10.
	E *l = first + 1, *r = first + n - 1;
	while (l <= r) {
		E *m = l + (r - l) / 2;
		if (block < start_of(m))
			r = m - 1;
		else
			l = m + 1;
	}
	return l - 1;
}

} // namespace

extern "C" {

void ext4_ext_mark_unwritten(struct ext4_extent *ex)
{
	// The written maximum doubles as the mark bit in ee_len. A length of exactly that value, or of
	// zero, leaves nothing once the bit is masked off and so cannot be marked. An extent that is
	// already marked passes and stays as it is.
	BUG_ON((le16_to_cpu(ex->ee_len) & ~EXTENT_MAX_WRITTEN_LEN) == 0);
	ex->ee_len = cpu_to_le16((u16)(le16_to_cpu(ex->ee_len) | EXTENT_MAX_WRITTEN_LEN));
}

// The sum is seeded per inode and its length follows eh_max, not eh_entries, so unused slots are
// covered too. With eh_max 340 it spans 12 + 12 * 340 = 4092 bytes, which leaves the last 4 bytes
// of a 4096-byte block outside.
u32 ext4_extent_block_csum(struct inode *inode, struct ext4_extent_header *eh)
{
	return ext4_chksum(EXT4_I(inode)->i_checksum_seed, eh, 12 + 12 * (unsigned)le16_to_cpu(eh->eh_max));
}

int ext4_ext_check_header(const char *function, unsigned int line, struct inode *inode,
			  struct ext4_extent_header *eh, int depth, u64 pblk, u32 first_lblk)
{
	const char *reason = nullptr;
	int err = -EFSCORRUPTED;
	// Both the depth and the address must match for the node to count as the root in the inode.
	// The root gets the limit of 4 entries, needs no parent key and has no checksum tail to
	// compare.
	bool root = (unsigned)depth == ext_depth(inode) && eh == ext_inode_hdr(inode);
	unsigned max = root ? 4 : node_capacity(inode, -1);
	// The order matters: eh_max is bounded by the space there is, then eh_entries by eh_max, and
	// only then does entries_valid walk the entries, so the walk stays inside the node. The first
	// failing test supplies the reason.
	if (le16_to_cpu(eh->eh_signature) != EXT4_EXT_MAGIC)
		reason = "invalid magic";
	else if (le16_to_cpu(eh->eh_depth) != depth)
		reason = "unexpected eh_depth";
	else if (le16_to_cpu(eh->eh_max) == 0)
		reason = "invalid eh_max";
	else if (le16_to_cpu(eh->eh_max) > max)
		reason = "too large eh_max";
	else if (le16_to_cpu(eh->eh_entries) > le16_to_cpu(eh->eh_max))
		reason = "invalid eh_entries";
	else if (le16_to_cpu(eh->eh_entries) == 0 && depth > 0)
		reason = "eh_entries is 0 but eh_depth is > 0";
	else if (!entries_valid(inode, eh, depth, &pblk, first_lblk, root))
		reason = "invalid extent entries";
	else if (depth > 32)
		reason = "too large eh_depth";
	else if (!root && ext4_has_metadata_csum(inode->i_sb) &&
		 le32_to_cpu(ext4_extent_tail_of(eh)->tail_crc) != ext4_extent_block_csum(inode, eh)) {
		// A checksum mismatch gets its own error code, so callers can tell it from a structural
		// fault, which keeps -EFSCORRUPTED.
		reason = "extent tree corrupted";
		err = -EFSBADCRC;
	}
	if (!reason)
		return 0;
	__ext4_inode_error(inode, function, line, 0,
			   "pblk %llu bad header/extent: %s - magic %x, entries %u, max %u(%u), depth %u(%u)",
			   (unsigned long long)pblk, reason, le16_to_cpu(eh->eh_signature), le16_to_cpu(eh->eh_entries),
			   le16_to_cpu(eh->eh_max), max, le16_to_cpu(eh->eh_depth), (unsigned)depth);
	return err;
}

int ext4_ext_check_inode(struct inode *inode, const char *function, unsigned int line)
{
	return ext4_ext_check_header(function, line, inode, ext_inode_hdr(inode), (int)ext_depth(inode), 0, 0);
}

// Returns a referenced buffer that the caller must release, or an error pointer, never null.
// `depth` is the level expected of the block read, one less than that of the node holding idx.
struct buffer_head *ext4_ext_read_tree_block(const char *function, unsigned int line, struct inode *inode,
					     struct ext4_extent_idx *idx, int depth, int flags)
{
	u64 pblk = ext4_idx_pblock(idx);
	struct buffer_head *bh = __getblk_gfp(inode->i_sb->s_bdev, pblk, (unsigned)inode->i_sb->s_blocksize,
					      __GFP_MOVABLE | GFP_NOFS);
	if (!bh)
		return (struct buffer_head *)ERR_PTR(-ENOMEM);
	// When the buffer is not up to date this helper returns with it locked, which is the state
	// bh_submit_read needs.
	if (!bh_uptodate_or_lock(bh)) {
		trace_ext4_ext_load_extent(inode, pblk, le32_to_cpu(idx->ei_block));
		int err = bh_submit_read(bh);
		if (err < 0) {
			brelse(bh);
			return (struct buffer_head *)ERR_PTR(err);
		}
	}
	// A block that passed once is not checked or cached again until ext4_ext_get_access clears the
	// mark. EXTENT_READ_FORCE_CACHE goes past this shortcut so that ext4_ext_precache also caches
	// leaves that were verified earlier.
	if (buffer_verified(bh) && !(flags & EXTENT_READ_FORCE_CACHE))
		return bh;
	if (!is_journal_inode(inode)) {
		int err = ext4_ext_check_header(function, line, inode, ext_block_hdr(bh), depth, pblk,
						le32_to_cpu(idx->ei_block));
		if (err) {
			brelse(bh);
			return (struct buffer_head *)ERR_PTR(err);
		}
	}
	set_buffer_verified(bh);
	if (depth == 0 && !(flags & EXTENT_READ_NO_CACHE))
		cache_leaf(inode, ext_block_hdr(bh));
	return bh;
}

// The walk trusts element 0 for the tree's depth, so p_level there must be set before a path is
// released. Clearing each p_buf lets the same array be released again or reused without dropping a
// reference twice.
void ext4_ext_release_path(struct extent_path_level *path)
{
	if (!path)
		return;
	for (int i = 0; i <= path[0].p_level; i++) {
		if (path[i].p_buf) {
			brelse(path[i].p_buf);
			path[i].p_buf = nullptr;
		}
	}
}

void ext4_free_ext_path(struct extent_path_level *path)
{
	ext4_ext_release_path(path);
	kfree(path);
}

struct extent_path_level *ext4_find_extent(struct inode *inode, u32 block, struct extent_path_level **orig_path,
					   int flags)
{
	struct ext4_extent_header *eh = ext_inode_hdr(inode);
	int depth = (int)ext_depth(inode);
	struct extent_path_level *path = orig_path ? *orig_path : nullptr;
	int err;
	if (depth < 0 || depth > EXTENT_TREE_MAX_DEPTH) {
		ext4_inode_error(inode, "inode has invalid extent depth: %d", depth);
		err = -EFSCORRUPTED;
		goto fail;
	}
	// A path passed in is reused: its old buffers are dropped first, under the old depth still
	// held in element 0. If the tree has outgrown the array, it is freed and a new one is
	// allocated below.
	if (path) {
		ext4_ext_release_path(path);
		if (depth > path[0].p_capacity) {
			kfree(path);
			*orig_path = path = nullptr;
		}
	}
	if (!path) {
		path = (struct extent_path_level *)kcalloc((size_t)depth + 2, sizeof(*path), GFP_NOFS);
		if (!path)
			return (struct extent_path_level *)ERR_PTR(-ENOMEM);
		// The array has depth + 2 elements, so the highest usable index is depth + 1. That spare
		// level lets the path be reused after the tree has grown by one.
		path[0].p_capacity = (u16)(depth + 1);
	}
	path[0].p_hdr = eh;
	path[0].p_buf = nullptr;
	if (depth == 0 && !(flags & EXTENT_READ_NO_CACHE))
		cache_leaf(inode, eh);
	// Each round picks the index entry covering the block in the current node and reads its child,
	// whose buffer is stored one level further down. For depth 2 the rounds read a node of depth 1
	// and then a leaf of depth 0.
	for (int i = depth, ppos = 0; i > 0; i--, ppos++) {
		struct ext4_extent_idx *ix = binsearch(EXT_FIRST_INDEX(eh), le16_to_cpu(eh->eh_entries), block);
		path[ppos].p_index = ix;
		path[ppos].p_pblock = ext4_idx_pblock(ix);
		path[ppos].p_level = (u16)i;
		path[ppos].p_ext = nullptr;
		struct buffer_head *bh = ext4_ext_read_tree_block(__func__, __LINE__, inode, ix, i - 1, flags);
		if (IS_ERR(bh)) {
			err = (int)PTR_ERR(bh);
			goto fail_path;
		}
		eh = ext_block_hdr(bh);
		path[ppos + 1].p_buf = bh;
		path[ppos + 1].p_hdr = eh;
	}
	{
		struct extent_path_level *leaf = &path[depth];
		leaf->p_level = 0;
		leaf->p_index = nullptr;
		leaf->p_ext = nullptr;
		leaf->p_pblock = 0;
		if (le16_to_cpu(eh->eh_entries)) {
			// The extent found need not contain the block: it may end before it, or start after it
			// when the block lies before the leaf's first extent. Callers must compare the range
			// themselves.
			leaf->p_ext = binsearch(EXT_FIRST_EXTENT(eh), le16_to_cpu(eh->eh_entries), block);
			leaf->p_pblock = ext4_ext_pblock(leaf->p_ext);
		}
		// Element 0 carries the tree's depth, the count ext4_ext_release_path walks.
		path[0].p_level = (u16)depth;
	}
	if (orig_path)
		*orig_path = path;
	return path;
fail_path:
	// Levels not reached hold no buffer: releasing by the whole depth is safe.
	path[0].p_level = (u16)depth;
	// This also frees an array that the caller passed in, which is why *orig_path is cleared:
	// after an error the caller holds no path.
	ext4_free_ext_path(path);
	if (orig_path)
		*orig_path = nullptr;
	return (struct extent_path_level *)ERR_PTR(err);
fail:
	if (orig_path) {
		ext4_free_ext_path(*orig_path);
		*orig_path = nullptr;
	}
	return (struct extent_path_level *)ERR_PTR(err);
}

// Returns the start of the entry after the path's position, not of the path's own extent. A caller
// whose extent already starts beyond its block must take that start instead, as ext_map_blocks
// does.
u32 ext4_ext_next_mapped_block(struct extent_path_level *path)
{
	BUG_ON(!path);
	int depth = path[0].p_level;
	if (depth == 0 && !path[0].p_ext)
		return EXTENT_LBLK_END;
	// The search goes from the leaf upwards and stops at the first level with an entry to the
	// right. If the leaf extent is the last and the root holds keys 0 and 100 with the path under
	// 0, the answer is 100.
	for (int i = depth; i >= 0; i--) {
		if (i == depth) {
			if (path[i].p_ext && path[i].p_ext != EXT_LAST_EXTENT(path[i].p_hdr))
				return le32_to_cpu(path[i].p_ext[1].ee_block);
		} else if (path[i].p_index != EXT_LAST_INDEX(path[i].p_hdr)) {
			return le32_to_cpu(path[i].p_index[1].ei_block);
		}
	}
	return EXTENT_LBLK_END;
}

// Both neighbour searches start from the leaf position of a path: an empty tree has no
// neighbour, and a logical block before the leaf's first extent is only consistent when the path
// runs down the left edge of every level. Returns 1 when *exp is before *logical, 0 when the
// search has nothing to look at or *logical lies before the first extent (*exp set), or an error.
static int ext_search_start(struct inode *inode, struct extent_path_level *path, u32 *logical, u64 *phys,
			    bool left, struct ext4_extent **exp)
{
	*exp = nullptr;
	if (!path) {
		ext4_inode_error(inode, "path == NULL *logical %d!", *logical);
		return -EFSCORRUPTED;
	}
	int depth = path[0].p_level;
	*phys = 0;
	if (depth == 0 && path[0].p_ext == nullptr)
		return 0;
	struct ext4_extent *ex = path[depth].p_ext;
	if (!ex)
		return 0;
	*exp = ex;
	unsigned len = ext4_ext_get_actual_len(ex);
	if (*logical < le32_to_cpu(ex->ee_block)) {
		if (EXT_FIRST_EXTENT(path[depth].p_hdr) != ex) {
			if (left)
				ext4_inode_error(inode, "EXT_FIRST_EXTENT != ex *logical %d ee_block %d!", *logical,
						 le32_to_cpu(ex->ee_block));
			else
				ext4_inode_error(inode, "first_extent(path[%d].p_hdr) != ex", depth);
			return -EFSCORRUPTED;
		}
		for (int d = depth - 1; d >= 0; d--) {
			if (path[d].p_index == EXT_FIRST_INDEX(path[d].p_hdr))
				continue;
			if (left)
				ext4_inode_error(inode, "ix (%d) != EXT_FIRST_INDEX (%d) (depth %d)!",
						 path[d].p_index ? le32_to_cpu(path[d].p_index->ei_block) : 0,
						 le32_to_cpu(EXT_FIRST_INDEX(path[d].p_hdr)->ei_block), depth);
			else
				ext4_inode_error(inode, "ix != EXT_FIRST_INDEX *logical %d!", *logical);
			return -EFSCORRUPTED;
		}
		return 0;
	}
	// The neighbour searches are meant for holes, so a block that lies inside the extent
	// contradicts the call and is reported as corruption.
	if (*logical < le32_to_cpu(ex->ee_block) + len) {
		ext4_inode_error(inode, "logical %d < ee_block %d + ee_len %d!", *logical, le32_to_cpu(ex->ee_block),
				 len);
		return -EFSCORRUPTED;
	}
	return 1;
}

// On success *logical and *phys name the last block of the left neighbour: an extent at 100 of
// length 8 on block 5000 gives 107 and 5007. With no left neighbour *logical is unchanged and
// *phys is 0.
int ext4_ext_search_left(struct inode *inode, struct extent_path_level *path, u32 *logical, u64 *phys)
{
	struct ext4_extent *ex;
	int ret = ext_search_start(inode, path, logical, phys, true, &ex);
	if (ret <= 0)
		return ret;
	unsigned len = ext4_ext_get_actual_len(ex);
	*logical = le32_to_cpu(ex->ee_block) + len - 1;
	*phys = ext4_ext_pblock(ex) + len - 1;
	return 0;
}

int ext4_ext_search_right(struct inode *inode, struct extent_path_level *path, u32 *logical, u64 *phys,
			  struct ext4_extent *ret_ex)
{
	struct ext4_extent *ex;
	int ret = ext_search_start(inode, path, logical, phys, false, &ex);
	if (ret < 0 || !ex)
		return ret;
	int depth = path[0].p_level;
	// The block lies before the first extent of the whole tree, so that extent is itself the right
	// neighbour.
	if (ret == 0)
		goto found;
	if (ex != EXT_LAST_EXTENT(path[depth].p_hdr)) {
		ex++;
		goto found;
	}
	{
		// Climb to the first level with an index entry to the right, then down its left edge.
		int d = depth - 1;
		while (d >= 0 && path[d].p_index == EXT_LAST_INDEX(path[d].p_hdr))
			d--;
		if (d < 0)
			return 0;
		struct ext4_extent_idx *ix = path[d].p_index + 1;
		struct buffer_head *bh = nullptr;
		// The old buffer is released only after the next read, because ix points into it. With
		// depth 2 and d 0, the first round reads an index node and moves ix to its first entry,
		// and the second reads the leaf.
		for (int level = depth - d; level > 0; level--) {
			struct buffer_head *next = ext4_ext_read_tree_block(__func__, __LINE__, inode, ix, level - 1, 0);
			brelse(bh);
			if (IS_ERR(next))
				return (int)PTR_ERR(next);
			bh = next;
			if (level > 1)
				ix = EXT_FIRST_INDEX(ext_block_hdr(bh));
		}
		ex = EXT_FIRST_EXTENT(ext_block_hdr(bh));
		*logical = le32_to_cpu(ex->ee_block);
		*phys = ext4_ext_pblock(ex);
		// The extent is copied out because the buffer holding it is released next.
		if (ret_ex)
			*ret_ex = *ex;
		brelse(bh);
		return 0;
	}
found:
	*logical = le32_to_cpu(ex->ee_block);
	*phys = ext4_ext_pblock(ex);
	if (ret_ex)
		*ret_ex = *ex;
	return 0;
}

// Walks the tree depth first without recursion and relies on ext4_ext_read_tree_block to cache
// each leaf it reads. A tree of depth 0 has no blocks to read and returns at once.
int ext4_ext_precache(struct inode *inode)
{
	if (!(ext4_inode_flags(inode) & EXT4_EXTENTS_FL))
		return 0;
	struct ext4_inode_info *ei = EXT4_I(inode);
	// The depth is read under the lock, since it sizes the array and a writer may grow or fold the
	// tree.
	down_read(&ei->i_data_sem);
	int depth = (int)ext_depth(inode);
	int ret = 0;
	if (depth == 0) {
		up_read(&ei->i_data_sem);
		return 0;
	}
	struct extent_path_level *path =
		(struct extent_path_level *)kcalloc((size_t)depth + 1, sizeof(*path), GFP_NOFS);
	if (!path) {
		up_read(&ei->i_data_sem);
		return -ENOMEM;
	}
	path[0].p_hdr = ext_inode_hdr(inode);
	ret = ext4_ext_check_inode(inode, __func__, __LINE__);
	if (ret)
		goto out;
	// In this walk p_pblock is not a block number but the count of entries still to visit, and
	// p_index is the next one to read.
	path[0].p_pblock = le16_to_cpu(path[0].p_hdr->eh_entries);
	path[0].p_index = EXT_FIRST_INDEX(path[0].p_hdr);
	for (int i = 0; i >= 0 && ret == 0;) {
		// A leaf was cached when it was read, so it is finished on arrival, like an index node
		// with no entries left. Its buffer is dropped and the walk goes back up; leaving level 0
		// ends the loop.
		if (i == depth || path[i].p_pblock == 0) {
			if (i > 0) {
				brelse(path[i].p_buf);
				path[i].p_buf = nullptr;
			}
			i--;
			continue;
		}
		struct ext4_extent_idx *ix = path[i].p_index++;
		path[i].p_pblock--;
		struct buffer_head *bh =
			ext4_ext_read_tree_block(__func__, __LINE__, inode, ix, depth - i - 1, EXTENT_READ_FORCE_CACHE);
		if (IS_ERR(bh)) {
			ret = (int)PTR_ERR(bh);
			break;
		}
		i++;
		path[i].p_buf = bh;
		path[i].p_hdr = ext_block_hdr(bh);
		path[i].p_pblock = le16_to_cpu(path[i].p_hdr->eh_entries);
		path[i].p_index = EXT_FIRST_INDEX(path[i].p_hdr);
	}
	ext4_set_inode_state(inode, EXT4_STATE_PRECACHED);
out:
	up_read(&ei->i_data_sem);
	// After a failed read the levels above still hold their buffers. Levels the walk has finished
	// were set to null, so they are not released twice.
	for (int i = 1; i <= depth; i++)
		brelse(path[i].p_buf);
	kfree(path);
	return ret;
}

// The tree keeps no per-volume state beyond what mount reads.
void ext4_ext_init(struct super_block *) {}
void ext4_ext_release(struct super_block *) {}

// Returns the number of blocks mapped, 0 for a hole when nothing is to be created, or a negative
// error. The path is freed on each way out, including when a helper has replaced it through &path.
static int ext_map_blocks(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map, int flags)
{
	struct extent_path_level *path = ext4_find_extent(inode, map->m_lblk, nullptr, 0);
	if (IS_ERR(path))
		return (int)PTR_ERR(path);
	int depth = (int)ext_depth(inode);
	int err = 0;
	u32 allocated = 0;
	struct ext4_extent *ex = path[depth].p_ext;
	// Only a tree whose root is the leaf may be empty; deeper down, a leaf without extents is
	// treated as corruption.
	if (!ex && depth != 0) {
		ext4_inode_error(inode, "bad extent address lblock: %lu, depth: %d pblock %lld",
				 (unsigned long)map->m_lblk, depth, (long long)path[depth].p_pblock);
		err = -EFSCORRUPTED;
		goto out;
	}
	if (ex) {
		u32 ee_block = le32_to_cpu(ex->ee_block);
		unsigned ee_len = ext4_ext_get_actual_len(ex);
		// Comparing the offset with the length avoids the sum ee_block + ee_len, which could wrap
		// in 32 bits. For an extent at 100 of length 8 on block 5000, block 103 gives newblock
		// 5003 and allocated 5.
		if (map->m_lblk >= ee_block && map->m_lblk - ee_block < ee_len) {
			u64 newblock = ext4_ext_pblock(ex) + (map->m_lblk - ee_block);
			allocated = ee_len - (map->m_lblk - ee_block);
			if (!ext4_ext_is_unwritten(ex)) {
				if (flags & EXT4_GET_BLOCKS_TO_UNWRITTEN) {
					err = ext4_ext_convert_initialized(handle, inode, map, &path, flags, allocated);
					goto out_ret;
				}
				map->m_flags |= EXT4_MAP_MAPPED;
				map->m_pblk = newblock;
				if (allocated > map->m_len)
					allocated = map->m_len;
				map->m_len = allocated;
				goto out;
			}
			err = ext4_ext_map_unwritten(handle, inode, map, &path, flags, allocated, newblock);
			goto out_ret;
		}
	}
	if (!(flags & EXT4_GET_BLOCKS_CREATE)) {
		// The hole runs from the block to the next mapped one (or from the end of the
		// extent before it): it is cached, but never over delayed blocks.
		u32 hole_start = map->m_lblk, next = ext4_ext_next_mapped_block(path);
		// With extents 0 to 9 and 50 to 59 and a request at 20, the path's extent is the first:
		// hole_start becomes 10, next is 50 and hole_len is 40. An extent that starts after the
		// block bounds the hole itself.
		if (ex && le32_to_cpu(ex->ee_block) > map->m_lblk)
			next = le32_to_cpu(ex->ee_block);
		else if (ex)
			hole_start = le32_to_cpu(ex->ee_block) + ext4_ext_get_actual_len(ex);
		if (hole_start > map->m_lblk)
			hole_start = map->m_lblk;
		u32 hole_len = next - hole_start;
		struct extent_status es;
		ext4_es_find_range(inode, ext4_es_match_delayed, hole_start, hole_start + hole_len - 1, &es);
		if (es.es_len) {
			// A delayed extent at or before the start leaves nothing to cache; one further on cuts
			// the cached hole short just before it.
			if (es.es_lblk <= hole_start)
				hole_len = 0;
			else
				hole_len = es.es_lblk - hole_start;
		}
		if (hole_len)
			ext4_es_insert_extent(inode, hole_start, hole_len, ~0ull, EXTENT_STATUS_HOLE);
		// The caller's length is counted from its own block, not from the start of the hole: in
		// the example above 50 - 20 = 30, so a request for 100 blocks is cut to 30.
		u32 after = next - map->m_lblk;
		if (after < map->m_len)
			map->m_len = after;
		map->m_pblk = 0;
		goto out;
	}
	err = ext4_ext_allocate(handle, inode, map, &path, flags);
	goto out_ret;
out:
	ext4_free_ext_path(path);
	return err ? err : (int)allocated;
out_ret:
	ext4_free_ext_path(path);
	return err;
}

// The mapping as the trace shows it: the request, then what was found or made.
int ext4_ext_map_blocks(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map, int flags)
{
	trace_ext4_ext_map_blocks_enter(inode, map->m_lblk, map->m_len, (unsigned)flags);
	int ret = ext_map_blocks(handle, inode, map, flags);
	trace_ext4_ext_map_blocks_exit(inode, (unsigned)flags, map->m_pblk, map->m_lblk, map->m_len, map->m_flags, ret);
	return ret;
}

} // extern "C"
