// Reading a volume: the superblock at its 1 KiB block, every geometry and feature check in
// mount's order, then the descriptor blocks and their check. Whatever a disk holds, each
// refusal names what was wrong and leaves nothing held.
#include <ombri/blkdev.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/log2.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>

#include <stddef.h>

namespace {

// Loads a volume's metadata at mount: ext4_load_volume reads the superblock, checks it, derives
// the geometry into ext4_fs_info, then reads and checks the group descriptor blocks. Later steps
// divide and shift by values that earlier checks have bounded, so the order of the checks matters.
// On success super_bh, disk_super and desc_bh stay held until ext4_release_volume drops them; on
// failure the load drops them itself. Afterwards ext4_get_group_desc hands out descriptors from
// desc_bh, a table that may be replaced under RCU.
struct ext4_disk_super *super_in(struct buffer_head *bh, u64 sb_block, unsigned blocksize)
{
	// The remainder places the superblock inside its block: sb_block 1 is byte 1024, which is
	// offset 1024 of block 0 with 4096-byte blocks and offset 0 of block 1 with 1024-byte blocks.
	return (struct ext4_disk_super *)(bh->b_data + (sb_block * EXT4_MIN_BLOCK_SIZE) % blocksize);
}

struct ext4_disk_group_desc *desc_at(struct ext4_fs_info *fsi, u32 group)
{
	// At 64 descriptors per block, group 130 is entry 2 of block 2. There are no bounds or null
	// checks here, so the whole table must be loaded before this is used.
	unsigned long block = group / fsi->descs_per_block, at = group % fsi->descs_per_block;
	return (struct ext4_disk_group_desc *)(fsi->desc_bh[block]->b_data + at * fsi->desc_size);
}

// n is the number of buffers really read, so a load that stops at block i passes i. Clearing the
// pointer keeps ext4_release_volume from dropping the same table again.
void put_descs(struct ext4_fs_info *fsi, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++)
		brelse(fsi->desc_bh[i]);
	kvfree(fsi->desc_bh);
	fsi->desc_bh = nullptr;
}

// One of a group's three metadata locations against the superblock, the primary descriptor
// area and the allowed range; false when the mount must stop.
bool check_location(struct super_block *sb, const char *what, u32 group, u64 block, u64 last, u64 sb_at,
		    u64 first_ok, u64 last_ok, bool readonly)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// An overlap stops a writable mount; a read-only one logs it and goes on, as it will not
	// allocate over the shared block.
	if (block == sb_at) {
		ext4_log(sb, KERN_ERR, "ext4_check_descriptors: %s for group %u overlaps superblock", what, group);
		if (!readonly)
			return false;
	}
	// The primary descriptors directly follow the superblock: with sb_at 0 and three descriptor
	// blocks, a start in blocks 1 to 3 is an overlap.
	if (block > sb_at && block <= sb_at + ext4_group_desc_blocks(sb, 0)) {
		ext4_log(sb, KERN_ERR, "ext4_check_descriptors: %s for group %u overlaps block group descriptors", what,
			 group);
		if (!readonly)
			return false;
	}
	(void)fsi;
	// An address out of range fails a read-only mount too. Both ends are tested because the inode
	// table spans several blocks; for a bitmap the caller passes the same block twice.
	if (block < first_ok || block > last_ok || last < first_ok || last > last_ok) {
		ext4_log(sb, KERN_ERR, "ext4_check_descriptors: %s for group %u not in group (block %llu)!", what, group,
			 (unsigned long long)block);
		return false;
	}
	return true;
}

bool check_descriptors(struct super_block *sb, u64 sb_at, bool readonly)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	bool is_64bit = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT);
	u64 first_ok = le32_to_cpu(es->s_data_start_block);
	u64 last_block = ext4_blocks_count(es, is_64bit) - 1;
	bool flex = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG);

	// groups_count stands for "no unzeroed group found"; the loop replaces it with the lowest
	// group that lacks the INODE_ZEROED flag.
	fsi->first_unzeroed_group = fsi->groups_count;
	for (u32 g = 0; g < fsi->groups_count; g++) {
		// Without flex_bg a group's metadata must lie in the group itself: with 32768 blocks per
		// group starting at block 0, group 2 may use 65536 to 98303. With flex_bg it may lie
		// anywhere up to the last block.
		u64 last_ok = (flex || g == fsi->groups_count - 1) ? last_block : first_ok + fsi->blocks_per_group - 1;
		struct ext4_disk_group_desc *gdp = desc_at(fsi, g);
		if (g == fsi->groups_count - 1)
			last_ok = last_block;
		u64 bb = ext4_block_bitmap(sb, gdp), ib = ext4_inode_bitmap(sb, gdp), it = ext4_inode_table(sb, gdp);
		if (!check_location(sb, "Block bitmap", g, bb, bb, sb_at, first_ok, last_ok, readonly) ||
		    !check_location(sb, "Inode bitmap", g, ib, ib, sb_at, first_ok, last_ok, readonly) ||
		    !check_location(sb, "Inode table", g, it, it + fsi->itable_blocks_per_group - 1, sb_at, first_ok,
				    last_ok, readonly))
			return false;
		// A bad descriptor checksum is treated like an overlap: fatal for a writable mount, logged
		// for a read-only one.
		if (!ext4_gd_csum_check(sb, g, gdp)) {
			ext4_log(sb, KERN_ERR, "ext4_check_descriptors: Checksum for group %u failed (%u!=%u)", g,
				 ext4_gd_csum_compute(sb, g, gdp), le16_to_cpu(gdp->bg_desc_csum));
			if (!readonly)
				return false;
		}
		if (fsi->first_unzeroed_group == fsi->groups_count &&
		    !(le16_to_cpu(gdp->bg_state_flags) & EXT4_BG_INODE_ZEROED))
			fsi->first_unzeroed_group = g;
		// The window moves on one group at a time; with flex_bg its start stays at the first data
		// block, so the allowed range remains the whole volume.
		if (!flex)
			first_ok += fsi->blocks_per_group;
	}
	return true;
}

} // namespace

extern "C" {

// Returns a pointer into the cached descriptor block, or null after reporting an error. The buffer
// stored in *bh carries no extra reference, so the caller must not release it.
struct ext4_disk_group_desc *ext4_get_group_desc(struct super_block *sb, u32 group, struct buffer_head **bh)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (group >= fsi->groups_count) {
		ext4_fs_error(sb, "block_group >= groups_count - block_group = %u, groups_count = %u", group,
			      fsi->groups_count);
		return nullptr;
	}
	// Growth publishes a longer descriptor table before it raises the group count; the
	// table is replaced under RCU, never changed in place.
	smp_rmb();
	unsigned long desc_block = group / fsi->descs_per_block;
	rcu_read_lock();
	// The RCU section covers just the lookup in the pointer array; the buffer found is used after
	// it ends, so whoever replaces the array must keep the buffers themselves alive.
	struct buffer_head **table = rcu_dereference(fsi->desc_bh);
	struct buffer_head *found = table ? table[desc_block] : nullptr;
	rcu_read_unlock();
	if (!found) {
		ext4_fs_error(sb, "Group descriptor not loaded - block_group = %u, group_desc = %lu, desc = %lu", group,
			      desc_block, (unsigned long)(group % fsi->descs_per_block));
		return nullptr;
	}
	if (bh)
		*bh = found;
	return (struct ext4_disk_group_desc *)(found->b_data + (group % fsi->descs_per_block) * fsi->desc_size);
}

void ext4_release_volume(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (fsi->desc_bh)
		put_descs(fsi, fsi->desc_blocks);
	brelse(fsi->super_bh);
	fsi->super_bh = nullptr;
	fsi->disk_super = nullptr;
}

// Returns 0 with the superblock and descriptor table held in fsi, or a negative error with neither
// held. silent mutes the messages that merely say this is not a usable ext4 volume, not those
// about bad geometry.
int ext4_load_volume(struct super_block *sb, u64 sb_block, int silent)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	bool readonly = sb->s_flags & SB_RDONLY;
	int err = -EINVAL;

	fsi->sb_block = sb_block;
	// This baseline is subtracted later to get the sectors written during this mount, both in
	// ext4_write_super and in the sysfs counters.
	fsi->sectors_written_start = ext4_sectors_written(sb);
	// The volume's real block size is not known yet, so the first read uses the smallest size the
	// device accepts, at least 1 KiB.
	int blocksize = sb_min_blocksize(sb, EXT4_MIN_BLOCK_SIZE);
	if (!blocksize) {
		ext4_log(sb, KERN_ERR, "unable to set blocksize");
		return -EINVAL;
	}
	u64 logical = sb_block * EXT4_MIN_BLOCK_SIZE / (unsigned)blocksize;
	struct buffer_head *bh = sb_bread(sb, logical);
	if (!bh) {
		ext4_log(sb, KERN_ERR, "unable to read superblock");
		return -EINVAL;
	}
	struct ext4_disk_super *es = super_in(bh, sb_block, (unsigned)blocksize);
	// Both pointers are stored before the first check so that the shared exit can release the
	// buffer through fsi.
	fsi->super_bh = bh;
	fsi->disk_super = es;
	if (le16_to_cpu(es->s_signature) != EXT4_SIGNATURE)
		goto cantfind;
	fsi->kib_written = le64_to_cpu(es->s_lifetime_kib_written);

	if (ext4_has_metadata_csum(sb) && ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_UNINIT_BG))
		ext4_warn(sb, "metadata_csum and uninit_bg are redundant flags; please run fsck.");
	// The checksum kind must be known before the checksum can be verified; another algorithm would
	// otherwise look like corruption.
	if (ext4_has_metadata_csum(sb) && es->s_checksum_kind != EXT4_CRC32C_CHKSUM) {
		if (!silent)
			ext4_log(sb, KERN_ERR, "VFS: Found ext4 filesystem with unknown checksum algorithm.");
		goto silent_cantfind;
	}
	if (!ext4_superblock_csum_verify(sb, es)) {
		if (!silent)
			ext4_log(sb, KERN_ERR, "VFS: Found ext4 filesystem with invalid superblock checksum.  Run e2fsck?");
		err = -EFSBADCRC;
		goto silent_cantfind;
	}
	fsi->csum_seed = ext4_volume_csum_seed(es);

	// The error policy and barriers from the superblock, before any option changes them.
	switch (le16_to_cpu(es->s_error_policy)) {
	case EXT4_ERRORS_PANIC:
		fsi->mount_opt |= EXT4_MOUNT_ERRORS_PANIC;
		break;
	case EXT4_ERRORS_CONTINUE:
		fsi->mount_opt |= EXT4_MOUNT_ERRORS_CONT;
		break;
	// A policy value that is neither panic nor continue falls back to remounting read-only.
	default:
		fsi->mount_opt |= EXT4_MOUNT_ERRORS_RO;
		break;
	}
	// Barriers are on unless the volume's default flags carry bit 0x0100; ext4_write_super adds
	// REQ_FUA when they are on.
	if (!(le32_to_cpu(es->s_default_mount_flags) & 0x0100))
		fsi->mount_opt |= EXT4_MOUNT_BARRIER;

	{
		u32 log = le32_to_cpu(es->s_block_size_log);
		// The log is checked by value before it becomes a shift: a disk's 7 and up would
		// otherwise shift past the width.
		if (log > EXT4_MAX_BLOCK_LOG_SIZE - 10) {
			ext4_log(sb, KERN_ERR, "Invalid log block size: %u", log);
			goto failed;
		}
		blocksize = EXT4_MIN_BLOCK_SIZE << log;
	}

	// Old revision volumes have no fields for these two values, so the fixed ones apply.
	if (le32_to_cpu(es->s_revision) == EXT4_GOOD_OLD_REV) {
		fsi->inode_size = EXT4_GOOD_OLD_INODE_SIZE;
		fsi->first_ino = EXT4_GOOD_OLD_FIRST_INO;
	} else {
		fsi->inode_size = le16_to_cpu(es->s_inode_record_size);
		fsi->first_ino = (int)le32_to_cpu(es->s_first_normal_inode);
		if (le32_to_cpu(es->s_first_normal_inode) < EXT4_GOOD_OLD_FIRST_INO) {
			ext4_log(sb, KERN_ERR, "invalid first ino: %u", le32_to_cpu(es->s_first_normal_inode));
			goto failed;
		}
		// The upper bound guarantees at least one inode per block, which keeps the later division
		// by inodes_per_block from being a division by zero.
		if (fsi->inode_size < EXT4_GOOD_OLD_INODE_SIZE || !is_power_of_2((unsigned)fsi->inode_size) ||
		    fsi->inode_size > blocksize) {
			ext4_log(sb, KERN_ERR, "unsupported inode size: %d", fsi->inode_size);
			ext4_log(sb, KERN_ERR, "blocksize: %d", blocksize);
			goto failed;
		}
	}

	if (!ext4_features_allow_mount(sb, readonly))
		goto failed;
	// Read again so that a change the feature check makes to s_flags reaches check_descriptors.
	readonly = sb->s_flags & SB_RDONLY;

	// Bounded here because the cluster size is computed below by shifting with this value.
	if (le32_to_cpu(es->s_cluster_size_log) > EXT4_MAX_CLUSTER_LOG_SIZE - 10) {
		ext4_log(sb, KERN_ERR, "Invalid log cluster size: %u", le32_to_cpu(es->s_cluster_size_log));
		goto failed;
	}
	// blocksize / 4 is how many 32-bit block numbers fit in one block, 1024 at 4 KiB.
	if (le16_to_cpu(es->s_reserved_gdt_blocks) > blocksize / 4) {
		ext4_log(sb, KERN_ERR, "Number of reserved GDT blocks insanely large: %d",
			 le16_to_cpu(es->s_reserved_gdt_blocks));
		goto failed;
	}
	if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_ENCRYPTION) && es->s_encryption_level) {
		ext4_log(sb, KERN_ERR, "Unsupported encryption level %d", es->s_encryption_level);
		goto failed;
	}

	// The first read used a provisional block size. The old buffer must go before the size
	// changes, and the pointers are cleared so the direct returns below leave nothing dangling.
	if (sb->s_blocksize != (unsigned long)blocksize) {
		brelse(bh);
		fsi->super_bh = nullptr;
		fsi->disk_super = nullptr;
		if (!sb_set_blocksize(sb, blocksize)) {
			ext4_log(sb, KERN_ERR, "bad block size %d", blocksize);
			return -EINVAL;
		}
		bh = sb_bread(sb, sb_block * EXT4_MIN_BLOCK_SIZE / (unsigned)blocksize);
		if (!bh) {
			ext4_log(sb, KERN_ERR, "Can't read superblock on 2nd try");
			return -EINVAL;
		}
		// The offset inside the block can change with the size, so es is computed afresh; the old
		// pointer refers to the released buffer.
		es = super_in(bh, sb_block, (unsigned)blocksize);
		fsi->super_bh = bh;
		fsi->disk_super = es;
		if (le16_to_cpu(es->s_signature) != EXT4_SIGNATURE) {
			ext4_log(sb, KERN_ERR, "Magic mismatch, very weird!");
			goto failed;
		}
	}

	if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT)) {
		fsi->desc_size = le16_to_cpu(es->s_group_desc_size);
		// A power of two lets descriptors fill a block exactly, with none crossing into the next.
		if (fsi->desc_size < EXT4_MIN_DESC_SIZE_64BIT || fsi->desc_size > EXT4_MAX_DESC_SIZE ||
		    !is_power_of_2(fsi->desc_size)) {
			ext4_log(sb, KERN_ERR, "unsupported descriptor size %lu", fsi->desc_size);
			goto failed;
		}
	} else {
		fsi->desc_size = EXT4_MIN_DESC_SIZE;
	}
	fsi->inodes_per_block = (unsigned long)blocksize / (unsigned long)fsi->inode_size;
	if (fsi->inodes_per_block == 0)
		goto cantfind;
	fsi->inodes_per_group = le32_to_cpu(es->s_group_inodes);
	// A group needs at least one full block of inodes, and its inode bitmap is one block, so 4 KiB
	// blocks allow at most 32768 inodes.
	if (fsi->inodes_per_group < fsi->inodes_per_block || fsi->inodes_per_group > (unsigned long)blocksize * 8) {
		ext4_log(sb, KERN_ERR, "invalid inodes per group: %lu\n", fsi->inodes_per_group);
		goto failed;
	}
	// With 4096-byte blocks and 256-byte inodes there are 16 inodes per block, so 8192 inodes per
	// group take 512 table blocks.
	fsi->itable_blocks_per_group = fsi->inodes_per_group / fsi->inodes_per_block;
	fsi->descs_per_block = (unsigned long)blocksize / fsi->desc_size;
	fsi->addr_per_block_bits = ilog2(blocksize / 4);
	fsi->desc_per_block_bits = ilog2(fsi->descs_per_block);
	fsi->mount_state = le16_to_cpu(es->s_fs_state);

	{
		int clustersize = EXT4_MIN_BLOCK_SIZE << le32_to_cpu(es->s_cluster_size_log);
		fsi->blocks_per_group = le32_to_cpu(es->s_group_blocks);
		if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) {
			if (clustersize < blocksize) {
				ext4_log(sb, KERN_ERR, "cluster size (%d) smaller than block size (%d)", clustersize, blocksize);
				goto failed;
			}
			// Cluster log 6 and block log 2 give 4 cluster bits, so a cluster is 16 blocks. The
			// test above keeps this difference from going negative.
			fsi->cluster_bits = le32_to_cpu(es->s_cluster_size_log) - le32_to_cpu(es->s_block_size_log);
			fsi->clusters_per_group = le32_to_cpu(es->s_group_clusters);
			// One bitmap block tracks a group's clusters, one bit each, which caps them at
			// blocksize * 8.
			if (fsi->clusters_per_group > (unsigned long)blocksize * 8) {
				ext4_log(sb, KERN_ERR, "#clusters per group too big: %lu", fsi->clusters_per_group);
				goto failed;
			}
			if (fsi->blocks_per_group != fsi->clusters_per_group << fsi->cluster_bits) {
				ext4_log(sb, KERN_ERR, "blocks per group (%lu) and clusters per group (%lu) inconsistent",
					 fsi->blocks_per_group, fsi->clusters_per_group);
				goto failed;
			}
		} else {
			if (clustersize != blocksize) {
				ext4_log(sb, KERN_ERR, "fragment/cluster size (%d) != block size (%d)", clustersize, blocksize);
				goto failed;
			}
			if (fsi->blocks_per_group > (unsigned long)blocksize * 8) {
				ext4_log(sb, KERN_ERR, "#blocks per group too big: %lu", fsi->blocks_per_group);
				goto failed;
			}
			fsi->clusters_per_group = fsi->blocks_per_group;
			fsi->cluster_bits = 0;
		}
		fsi->cluster_ratio = 1u << fsi->cluster_bits;
		if (fsi->clusters_per_group == (unsigned long)clustersize * 8)
			fsi->mount_opt2 |= EXT4_MOUNT2_STD_GROUP_SIZE;
	}

	{
		bool is_64bit = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT);
		u64 blocks = ext4_blocks_count(es, is_64bit);
		u32 first = le32_to_cpu(es->s_data_start_block);
		// Block numbers become byte offsets and 512-byte sectors.
		if (blocks > ((u64)1 << (63 - 9)) >> (sb->s_blocksize_bits - 9)) {
			ext4_log(sb, KERN_ERR, "filesystem too large to mount safely on this system");
			goto failed;
		}
		// Must precede the group count below, which divides by this value.
		if (fsi->blocks_per_group == 0)
			goto cantfind;
		u64 dev_blocks = (u64)i_size_read(sb->s_bdev->bd_inode) >> sb->s_blocksize_bits;
		// A device that reports a size of 0 skips the comparison.
		if (dev_blocks && dev_blocks < blocks) {
			ext4_log(sb, KERN_WARNING, "bad geometry: block count %llu exceeds size of device (%llu blocks)",
				 (unsigned long long)blocks, (unsigned long long)dev_blocks);
			goto failed;
		}
		// Guarantees that blocks - first below stays above zero, so there is at least one group.
		if (first >= blocks) {
			ext4_log(sb, KERN_WARNING, "bad geometry: first data block %u is beyond end of filesystem (%llu)",
				 first, (unsigned long long)blocks);
			goto failed;
		}
		if (first == 0 && blocksize == 1024 && fsi->cluster_ratio == 1) {
			ext4_log(sb, KERN_WARNING, "bad geometry: first data block is 0 with a 1k block and cluster size");
			goto failed;
		}
		// Rounds up so that a short last group counts: 100000 blocks from block 0 at 32768 per
		// group make 4 groups.
		u64 groups = (blocks - first + fsi->blocks_per_group - 1) / fsi->blocks_per_group;
		// Keeps the group count within 32 bits even after descs_per_block - 1 is added to round up
		// the descriptor blocks.
		if (groups > (1ull << 32) - fsi->descs_per_block) {
			ext4_log(sb, KERN_WARNING,
				 "groups count too large: %llu (block count %llu, first data block %u, blocks per group %lu)",
				 (unsigned long long)groups, (unsigned long long)blocks, first, fsi->blocks_per_group);
			goto failed;
		}
		fsi->groups_count = (u32)groups;
		// The total must match exactly: 4 groups of 8192 inodes need 32768. The product is 64 bits
		// wide, so it cannot wrap into a false match.
		if (groups * fsi->inodes_per_group != le32_to_cpu(es->s_inode_total)) {
			ext4_log(sb, KERN_ERR, "inodes count not valid: %u vs %llu", le32_to_cpu(es->s_inode_total),
				 (unsigned long long)(groups * fsi->inodes_per_group));
			goto failed;
		}
	}

	// Rounds up: 130 groups at 64 descriptors per block need 3 blocks.
	fsi->desc_blocks = (fsi->groups_count + fsi->descs_per_block - 1) / fsi->descs_per_block;
	if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG) &&
	    le32_to_cpu(es->s_first_meta_group) > fsi->desc_blocks) {
		ext4_log(sb, KERN_WARNING, "first meta block group too large: %u (group descriptor block count %u)",
			 le32_to_cpu(es->s_first_meta_group), (unsigned)fsi->desc_blocks);
		goto failed;
	}
	fsi->desc_bh = (struct buffer_head **)kvzalloc(fsi->desc_blocks * sizeof(*fsi->desc_bh), GFP_KERNEL);
	if (!fsi->desc_bh) {
		ext4_log(sb, KERN_ERR, "not enough memory");
		err = -ENOMEM;
		goto failed;
	}
	{
		u64 logical_sb = sb_block * EXT4_MIN_BLOCK_SIZE / (unsigned)blocksize;
		// Read-ahead is requested for the whole table first, so the blocking reads that follow
		// need not wait for one block at a time.
		for (unsigned long i = 0; i < fsi->desc_blocks; i++)
			sb_breadahead(sb, ext4_desc_block_location(sb, logical_sb, i));
		for (unsigned long i = 0; i < fsi->desc_blocks; i++) {
			fsi->desc_bh[i] = sb_bread(sb, ext4_desc_block_location(sb, logical_sb, i));
			if (!fsi->desc_bh[i]) {
				ext4_log(sb, KERN_ERR, "can't read group descriptor %d", (int)i);
				put_descs(fsi, i);
				goto failed;
			}
		}
		// Runs after the last read because desc_at expects the full table.
		if (!check_descriptors(sb, logical_sb, readonly)) {
			ext4_log(sb, KERN_ERR, "group descriptors corrupted!");
			put_descs(fsi, fsi->desc_blocks);
			err = -EFSCORRUPTED;
			goto failed;
		}
	}
	return 0;

cantfind:
	if (!silent)
		ext4_log(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
silent_cantfind:
// The three labels share one cleanup and differ in what is logged. A path that already has
// descriptor buffers drops them with put_descs before jumping here.
failed:
	brelse(fsi->super_bh);
	fsi->super_bh = nullptr;
	fsi->disk_super = nullptr;
	return err;
}

} // extern "C"
