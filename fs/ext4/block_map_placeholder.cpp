// PLACEHOLDER for the block mapping of ext4 files (extents, indirect trees, the allocator,
// the extent-status cache and the system zones); the "ext4 block mapping" work replaces it.
// Nothing in the kernel allocates on ext4 yet, so the smallest correct form is a read-only
// one: the tree root and direct-block checks an inode load makes, a look-up of one logical
// block (for the journal's inode), a block-range check against the volume's data area, and
// set-up and tear-down steps that have nothing to set up.
#include <ombri/buffer_head.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/fs.h>

#include "ext4_internal.h"

namespace {

// Resolves a file's logical block to a physical one, read-only, and checks the mapping root held
// in the inode. ext4_bmap takes the inode's i_data_sem for reading and picks extent_lookup or
// indirect_lookup by the extents flag. Both walk down from i_map_area one block at a time,
// range-checking each tree block's number before reading it and holding at most one buffer. They
// answer 0 for failures as well as holes, so a caller cannot tell these apart. The two check
// functions instead report the fault and return -EFSCORRUPTED.
constexpr u16 kExtentMagic = 0xF30A;
constexpr unsigned kMaxDepth = 5;

struct extent_header {
	__le16 eh_signature;
	__le16 eh_entries;
	__le16 eh_max;
	__le16 eh_depth;
	__le32 eh_generation;
};
struct extent_index {
	__le32 ei_block;
	__le32 ei_leaf_lo;
	__le16 ei_leaf_hi;
	__le16 ei_unused;
};
struct extent_leaf {
	__le32 ee_block;
	__le16 ee_len;
	__le16 ee_start_hi;
	__le32 ee_start_lo;
};
// These structs are laid directly over on-disk bytes, and entries start right after the header, so
// any padding would shift every entry.
static_assert(sizeof(extent_header) == 12 && sizeof(extent_index) == 12 && sizeof(extent_leaf) == 12);

// Returns a description of the first fault, or null. The caller passes as max the number of
// entries that fit, so entries <= eh_max <= max keeps later loops over the entries inside the
// node.
const char *header_fault(const extent_header *eh, unsigned depth, unsigned max)
{
	if (le16_to_cpu(eh->eh_signature) != kExtentMagic)
		return "invalid magic";
	if (le16_to_cpu(eh->eh_depth) != depth)
		return "unexpected eh_depth";
	if (le16_to_cpu(eh->eh_max) == 0)
		return "invalid eh_max";
	if (le16_to_cpu(eh->eh_max) > max)
		return "too large eh_max";
	if (le16_to_cpu(eh->eh_entries) > le16_to_cpu(eh->eh_max))
		return "invalid eh_entries";
	if (le16_to_cpu(eh->eh_entries) == 0 && depth > 0)
		return "eh_entries is 0 but eh_depth is > 0";
	if (depth > kMaxDepth)
		return "too large eh_depth";
	return nullptr;
}

unsigned extent_len(const extent_leaf *ex)
{
	unsigned len = le16_to_cpu(ex->ee_len);
	// A raw length above 32768 marks an unwritten extent: 32778 means 10 unwritten blocks, while
	// 32768 itself is a written extent of full length.
	return len > 32768 ? len - 32768 : len;
}
u64 extent_start(const extent_leaf *ex)
{
	return le32_to_cpu(ex->ee_start_lo) | (u64)le16_to_cpu(ex->ee_start_hi) << 32;
}
u64 index_leaf(const extent_index *ix) { return le32_to_cpu(ix->ei_leaf_lo) | (u64)le16_to_cpu(ix->ei_leaf_hi) << 32; }

// Physical block of `lblk` in an extent tree, 0 for a hole or an unwritten extent.
u64 extent_lookup(struct inode *inode, u32 lblk)
{
	struct super_block *sb = inode->i_sb;
	const extent_header *eh = (const extent_header *)EXT4_I(inode)->i_map_area;
	unsigned depth = le16_to_cpu(eh->eh_depth);
	// The root has room for four entries: 12 + 4 * 12 = 60 bytes, the same space as the fifteen
	// 4-byte block numbers of the indirect scheme.
	if (header_fault(eh, depth, 4))
		return 0;
	struct buffer_head *bh = nullptr;
	for (;;) {
		unsigned n = le16_to_cpu(eh->eh_entries);
		unsigned level = le16_to_cpu(eh->eh_depth);
		if (level == 0) {
			const extent_leaf *ex = (const extent_leaf *)(eh + 1);
			u64 found = 0;
			for (unsigned i = 0; i < n; i++) {
				u32 first = le32_to_cpu(ex[i].ee_block);
				// lblk >= first comes first so that the subtraction cannot wrap. The raw length is
				// tested as well because extent_len hides the unwritten mark.
				if (lblk >= first && lblk - first < extent_len(&ex[i]) && le16_to_cpu(ex[i].ee_len) <= 32768)
					found = extent_start(&ex[i]) + (lblk - first);
			}
			brelse(bh);
			return found;
		}
		const extent_index *ix = (const extent_index *)(eh + 1), *pick = nullptr;
		// Picks the last entry starting at or before lblk, which relies on entries being sorted.
		// With starts 0, 100 and 200, block 150 takes the second.
		for (unsigned i = 0; i < n && le32_to_cpu(ix[i].ei_block) <= lblk; i++)
			pick = &ix[i];
		if (!pick) {
			brelse(bh);
			return 0;
		}
		// pick points into the current buffer, so the child number must be read before the buffer
		// is released.
		u64 child = index_leaf(pick);
		brelse(bh);
		if (!ext4_data_block_valid(sb, child, 1))
			return 0;
		bh = sb_bread(sb, child);
		if (!bh)
			return 0;
		eh = (const extent_header *)bh->b_data;
		// Each child must be exactly one level lower, so the walk ends even if a damaged tree
		// points back at itself. A 4096-byte block holds at most 4084 / 12 = 340 entries.
		if (header_fault(eh, level - 1, (unsigned)((sb->s_blocksize - 12) / 12))) {
			brelse(bh);
			return 0;
		}
	}
}

// Physical block of `lblk` through the direct and indirect block numbers.
u64 indirect_lookup(struct inode *inode, u32 lblk)
{
	struct super_block *sb = inode->i_sb;
	const __le32 *map = EXT4_I(inode)->i_map_area;
	unsigned bits = (unsigned)EXT4_SB(sb)->addr_per_block_bits;
	u64 per = 1ull << bits;
	if (lblk < 12)
		return le32_to_cpu(map[lblk]);
	u64 rest = lblk - 12;
	unsigned levels, slot;
	if (rest < per) {
		levels = 1;
		// The condition also subtracts the single-indirect range, so both later branches start
		// with rest already reduced by per.
		slot = 12;
	} else if ((rest -= per) < per * per) {
		levels = 2;
		slot = 13;
	} else {
		rest -= per * per;
		levels = 3;
		slot = 14;
	}
	u64 block = le32_to_cpu(map[slot]);
	for (unsigned l = levels; l > 0 && block; l--) {
		if (!ext4_data_block_valid(sb, block, 1))
			return 0;
		struct buffer_head *bh = sb_bread(sb, block);
		if (!bh)
			return 0;
		// Each level uses its own group of bits of rest, highest first. With bits 10, block 5000
		// gives rest 4988 - 1024 = 3964 at two levels: index 3, then 892. A zero entry on the way
		// ends the loop as a hole.
		u64 at = (rest >> (bits * (l - 1))) & (per - 1);
		block = le32_to_cpu(((const __le32 *)bh->b_data)[at]);
		brelse(bh);
	}
	return block;
}

} // namespace

extern "C" {

int ext4_data_block_valid(struct super_block *sb, u64 start, unsigned int count)
{
	struct ext4_disk_super *es = EXT4_SB(sb)->disk_super;
	u64 total = ext4_blocks_count(es, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT));
	u64 first = le32_to_cpu(es->s_data_start_block);
	return start > first && start + count > start && start + count <= total;
}

// Checks only the root stored in the inode; deeper nodes are checked by extent_lookup as it
// reaches them. function and line identify the caller in the error report.
int ext4_ext_check_inode(struct inode *inode, const char *function, unsigned int line)
{
	const extent_header *eh = (const extent_header *)EXT4_I(inode)->i_map_area;
	unsigned depth = le16_to_cpu(eh->eh_depth);
	const char *fault = header_fault(eh, depth, 4);
	if (!fault && depth == 0) {
		const extent_leaf *ex = (const extent_leaf *)(eh + 1);
		u64 prev_end = 0;
		for (unsigned i = 0; i < le16_to_cpu(eh->eh_entries) && !fault; i++) {
			u32 first = le32_to_cpu(ex[i].ee_block);
			unsigned len = extent_len(&ex[i]);
			// The sum is 64-bit, so the first test catches a zero length. The whole physical range
			// must then lie in the data area.
			if ((u64)first + len <= first || !ext4_data_block_valid(inode->i_sb, extent_start(&ex[i]), len) ||
			    (prev_end && first <= prev_end))
				fault = "invalid extent entries";
			prev_end = (u64)first + len - 1;
		}
	} else if (!fault) {
		const extent_index *ix = (const extent_index *)(eh + 1);
		u32 prev = 0;
		for (unsigned i = 0; i < le16_to_cpu(eh->eh_entries) && !fault; i++) {
			if (!ext4_data_block_valid(inode->i_sb, index_leaf(&ix[i]), 1) ||
			    (prev && le32_to_cpu(ix[i].ei_block) <= prev))
				fault = "invalid extent entries";
			prev = le32_to_cpu(ix[i].ei_block);
		}
	}
	if (!fault)
		return 0;
	__ext4_inode_error_ino(inode->i_sb, inode->i_ino, function, line, 0,
			       "pblk %llu bad header/extent: %s - magic %x, entries %u, max %u(%u), depth %u(%u)", 0ull,
			       fault, le16_to_cpu(eh->eh_signature), le16_to_cpu(eh->eh_entries), le16_to_cpu(eh->eh_max),
			       4u, le16_to_cpu(eh->eh_depth), depth);
	return -EFSCORRUPTED;
}

// Covers the 12 direct slots, where zero is a hole. The indirect roots in slots 12 to 14 are
// range-checked by indirect_lookup when used.
int ext4_ind_check_inode(struct inode *inode, const char *function, unsigned int line)
{
	const __le32 *map = EXT4_I(inode)->i_map_area;
	for (unsigned i = 0; i < 12; i++) {
		u64 b = le32_to_cpu(map[i]);
		if (b && !ext4_data_block_valid(inode->i_sb, b, 1)) {
			__ext4_inode_error_ino(inode->i_sb, inode->i_ino, function, line, b,
					       "invalid block reference %llu (length %u)", (unsigned long long)b, 1u);
			return -EFSCORRUPTED;
		}
	}
	return 0;
}

sector_t ext4_bmap(struct address_space *mapping, sector_t block)
{
	struct inode *inode = mapping->host;
	// The lookups take 32-bit block numbers; without this test 0x100000005 would be cut to 5 and
	// return another block's location.
	if (block > 0xFFFFFFFFull)
		return 0;
	down_read(&EXT4_I(inode)->i_data_sem);
	u64 found = (ext4_inode_flags(inode) & EXT4_EXTENTS_FL) ? extent_lookup(inode, (u32)block)
								 : indirect_lookup(inode, (u32)block);
	up_read(&EXT4_I(inode)->i_data_sem);
	return found;
}

const struct address_space_operations ext4_aops = {.bmap = ext4_bmap};

void ext4_ext_init(struct super_block *) {}
void ext4_ext_release(struct super_block *) {}
// There is no cache to shrink, so registration reports success.
int ext4_es_register_shrinker(struct ext4_fs_info *) { return 0; }
void ext4_es_unregister_shrinker(struct ext4_fs_info *) {}

} // extern "C"
