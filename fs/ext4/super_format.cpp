// The volume's on-disk formats: descriptor accessors that honour the descriptor size, the
// crc32c and crc16 checksums, backup placement, descriptor-block placement and the feature
// gate that decides whether a volume may be mounted at all, or writable.
#include <ombri/crc16.h>
#include <ombri/crc32.h>
#include <ombri/ext4.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>

#include <stddef.h>

// Pins the on-disk layout of the superblock and group descriptor at build time, then interprets
// both at run time. Descriptor values are stored as low and high halves, and small helpers join or
// split them by the in-memory desc_size, so narrow and 64-byte descriptors share one set of
// accessors. Descriptor checksums cover the group number as well as the bytes, and have to be
// stored after the last change to those bytes. The placement functions rest on
// ext4_group_has_backup, and the feature gates read the raw feature words to accept or refuse a
// mount.
static_assert(sizeof(struct ext4_disk_super) == 1024);
static_assert(offsetof(struct ext4_disk_super, s_mount_count) == 0x34);
static_assert(offsetof(struct ext4_disk_super, s_signature) == 0x38);
static_assert(offsetof(struct ext4_disk_super, s_check_time) == 0x40);
static_assert(offsetof(struct ext4_disk_super, s_reserved_uid) == 0x50);
static_assert(offsetof(struct ext4_disk_super, s_first_normal_inode) == 0x54);
static_assert(offsetof(struct ext4_disk_super, s_compat_features) == 0x5C);
static_assert(offsetof(struct ext4_disk_super, s_volume_uuid) == 0x68);
static_assert(offsetof(struct ext4_disk_super, s_volume_label) == 0x78);
static_assert(offsetof(struct ext4_disk_super, s_last_mount_path) == 0x88);
static_assert(offsetof(struct ext4_disk_super, s_compression_bitmap) == 0xC8);
static_assert(offsetof(struct ext4_disk_super, s_reserved_gdt_blocks) == 0xCE);
static_assert(offsetof(struct ext4_disk_super, s_journal_volume_uuid) == 0xD0);
static_assert(offsetof(struct ext4_disk_super, s_journal_inode) == 0xE0);
static_assert(offsetof(struct ext4_disk_super, s_orphan_head) == 0xE8);
static_assert(offsetof(struct ext4_disk_super, s_dir_hash_seed) == 0xEC);
static_assert(offsetof(struct ext4_disk_super, s_default_hash) == 0xFC);
static_assert(offsetof(struct ext4_disk_super, s_group_desc_size) == 0xFE);
static_assert(offsetof(struct ext4_disk_super, s_default_mount_flags) == 0x100);
static_assert(offsetof(struct ext4_disk_super, s_format_time) == 0x108);
static_assert(offsetof(struct ext4_disk_super, s_journal_inode_copy) == 0x10C);
static_assert(offsetof(struct ext4_disk_super, s_block_total_hi) == 0x150);
static_assert(offsetof(struct ext4_disk_super, s_min_extra_isize) == 0x15C);
static_assert(offsetof(struct ext4_disk_super, s_misc_flags) == 0x160);
static_assert(offsetof(struct ext4_disk_super, s_mmp_block_nr) == 0x168);
static_assert(offsetof(struct ext4_disk_super, s_stripe_width) == 0x170);
static_assert(offsetof(struct ext4_disk_super, s_flex_group_log) == 0x174);
static_assert(offsetof(struct ext4_disk_super, s_checksum_kind) == 0x175);
static_assert(offsetof(struct ext4_disk_super, s_encryption_level) == 0x176);
static_assert(offsetof(struct ext4_disk_super, s_lifetime_kib_written) == 0x178);
static_assert(offsetof(struct ext4_disk_super, s_snapshot_inode) == 0x180);
static_assert(offsetof(struct ext4_disk_super, s_snapshot_reserved) == 0x188);
static_assert(offsetof(struct ext4_disk_super, s_error_total) == 0x194);
static_assert(offsetof(struct ext4_disk_super, s_first_error_time) == 0x198);
static_assert(offsetof(struct ext4_disk_super, s_first_error_block) == 0x1A0);
static_assert(offsetof(struct ext4_disk_super, s_first_error_func) == 0x1A8);
static_assert(offsetof(struct ext4_disk_super, s_first_error_line) == 0x1C8);
static_assert(offsetof(struct ext4_disk_super, s_last_error_time) == 0x1CC);
static_assert(offsetof(struct ext4_disk_super, s_last_error_line) == 0x1D4);
static_assert(offsetof(struct ext4_disk_super, s_last_error_block) == 0x1D8);
static_assert(offsetof(struct ext4_disk_super, s_last_error_func) == 0x1E0);
static_assert(offsetof(struct ext4_disk_super, s_mount_options_text) == 0x200);
static_assert(offsetof(struct ext4_disk_super, s_user_quota_inode) == 0x240);
static_assert(offsetof(struct ext4_disk_super, s_overhead_clusters) == 0x248);
static_assert(offsetof(struct ext4_disk_super, s_backup_groups) == 0x24C);
static_assert(offsetof(struct ext4_disk_super, s_encryption_modes) == 0x254);
static_assert(offsetof(struct ext4_disk_super, s_encryption_salt) == 0x258);
static_assert(offsetof(struct ext4_disk_super, s_lost_found_inode) == 0x268);
static_assert(offsetof(struct ext4_disk_super, s_project_quota_inode) == 0x26C);
static_assert(offsetof(struct ext4_disk_super, s_stored_csum_seed) == 0x270);
static_assert(offsetof(struct ext4_disk_super, s_write_time_hi) == 0x274);
static_assert(offsetof(struct ext4_disk_super, s_format_time_hi) == 0x276);
static_assert(offsetof(struct ext4_disk_super, s_last_error_time_hi) == 0x279);
static_assert(offsetof(struct ext4_disk_super, s_name_encoding) == 0x27C);
static_assert(offsetof(struct ext4_disk_super, s_name_encoding_flags) == 0x27E);
static_assert(offsetof(struct ext4_disk_super, s_reserved) == 0x280);
// The checksum takes the last four bytes, 0x3FC + 4 = 1024, so this offset doubles as the length
// that ext4_superblock_csum covers.
static_assert(offsetof(struct ext4_disk_super, s_checksum) == 0x3FC);

static_assert(sizeof(struct ext4_disk_group_desc) == 64);
static_assert(offsetof(struct ext4_disk_group_desc, bg_free_clusters_lo) == 0x0C);
static_assert(offsetof(struct ext4_disk_group_desc, bg_state_flags) == 0x12);
static_assert(offsetof(struct ext4_disk_group_desc, bg_block_map_csum_lo) == 0x18);
static_assert(offsetof(struct ext4_disk_group_desc, bg_unused_inodes_lo) == 0x1C);
// Two bytes at 0x1E end exactly at 0x20, where a 32-byte descriptor stops. The checksum code
// relies on this when it steps over the field.
static_assert(offsetof(struct ext4_disk_group_desc, bg_desc_csum) == 0x1E);
// Fields from here on lie in the upper half of the 64-byte form. With 32-byte descriptors packed
// in a table, this offset is already the next group's first field.
static_assert(offsetof(struct ext4_disk_group_desc, bg_block_map_hi) == 0x20);
static_assert(offsetof(struct ext4_disk_group_desc, bg_free_clusters_hi) == 0x2C);
static_assert(offsetof(struct ext4_disk_group_desc, bg_unused_inodes_hi) == 0x32);
static_assert(offsetof(struct ext4_disk_group_desc, bg_snapshot_map_hi) == 0x34);
static_assert(offsetof(struct ext4_disk_group_desc, bg_block_map_csum_hi) == 0x38);
static_assert(offsetof(struct ext4_disk_group_desc, bg_inode_map_csum_hi) == 0x3A);
static_assert(offsetof(struct ext4_disk_group_desc, bg_reserved) == 0x3C);

namespace {

// Guards each use of a high half in the helpers below. Without it, a narrow descriptor would take
// its upper bits from its neighbour on a read and overwrite that neighbour on a write.
bool wide_desc(struct super_block *sb)
{
	return EXT4_SB(sb)->desc_size >= EXT4_MIN_DESC_SIZE_64BIT;
}

u64 pair64(struct super_block *sb, __le32 lo, __le32 hi)
{
	// The cast to u64 has to come before the shift, since shifting a 32-bit value by 32 is
	// undefined. Halves lo = 0x10 and hi = 0x2 give 0x200000010 on a wide volume and 0x10 on a
	// narrow one.
	return le32_to_cpu(lo) | (wide_desc(sb) ? (u64)le32_to_cpu(hi) << 32 : 0);
}
u32 pair32(struct super_block *sb, __le16 lo, __le16 hi)
{
	// Halves lo = 0x8000 and hi = 1 give 0x18000, or 98304, when wide, and 32768 when narrow.
	return le16_to_cpu(lo) | (wide_desc(sb) ? (u32)le16_to_cpu(hi) << 16 : 0);
}
void split64(struct super_block *sb, __le32 *lo, __le32 *hi, u64 v)
{
	*lo = cpu_to_le32((u32)v);
	// On a narrow volume the upper 32 bits of v are dropped without notice and *hi is not touched,
	// so block numbers there must stay below 2^32.
	if (wide_desc(sb))
		*hi = cpu_to_le32((u32)(v >> 32));
}
void split32(struct super_block *sb, __le16 *lo, __le16 *hi, u32 v)
{
	*lo = cpu_to_le16((u16)v);
	// A narrow descriptor keeps only 16 bits: a count of 70000 would be stored as 4464, so callers
	// have to stay within 65535.
	if (wide_desc(sb))
		*hi = cpu_to_le16((u16)(v >> 16));
}

// Whether `a` is a power of `b` (a >= 1).
bool power_of(u32 a, u32 b)
{
	// Divides b out until 1 is left. For 49 and 7 the steps are 49, 7, 1, which is a power; for 15
	// and 3 they are 15, 5, and 5 % 3 leaves 2, which is not. An `a` of 1 passes as the zeroth
	// power.
	while (a > 1) {
		if (a % b)
			return false;
		a /= b;
	}
	return true;
}

} // namespace

extern "C" {

u64 ext4_block_bitmap(struct super_block *sb, const struct ext4_disk_group_desc *bg)
{
	return pair64(sb, bg->bg_block_map_lo, bg->bg_block_map_hi);
}
u64 ext4_inode_bitmap(struct super_block *sb, const struct ext4_disk_group_desc *bg)
{
	return pair64(sb, bg->bg_inode_map_lo, bg->bg_inode_map_hi);
}
u64 ext4_inode_table(struct super_block *sb, const struct ext4_disk_group_desc *bg)
{
	return pair64(sb, bg->bg_inode_table_lo, bg->bg_inode_table_hi);
}
// The unit is clusters, not blocks; the two differ on a bigalloc volume.
u32 ext4_free_group_clusters(struct super_block *sb, const struct ext4_disk_group_desc *bg)
{
	return pair32(sb, bg->bg_free_clusters_lo, bg->bg_free_clusters_hi);
}
u32 ext4_free_inodes_count(struct super_block *sb, const struct ext4_disk_group_desc *bg)
{
	return pair32(sb, bg->bg_free_inodes_lo, bg->bg_free_inodes_hi);
}
u32 ext4_used_dirs_count(struct super_block *sb, const struct ext4_disk_group_desc *bg)
{
	return pair32(sb, bg->bg_dir_count_lo, bg->bg_dir_count_hi);
}
u32 ext4_itable_unused_count(struct super_block *sb, const struct ext4_disk_group_desc *bg)
{
	return pair32(sb, bg->bg_unused_inodes_lo, bg->bg_unused_inodes_hi);
}
// This setter and those below change only the descriptor in memory and leave bg_desc_csum stale.
// Call ext4_gd_csum_store after the last of a series of changes, or ext4_gd_csum_check will reject
// the descriptor.
void ext4_block_bitmap_set(struct super_block *sb, struct ext4_disk_group_desc *bg, u64 blk)
{
	split64(sb, &bg->bg_block_map_lo, &bg->bg_block_map_hi, blk);
}
void ext4_inode_bitmap_set(struct super_block *sb, struct ext4_disk_group_desc *bg, u64 blk)
{
	split64(sb, &bg->bg_inode_map_lo, &bg->bg_inode_map_hi, blk);
}
void ext4_inode_table_set(struct super_block *sb, struct ext4_disk_group_desc *bg, u64 blk)
{
	split64(sb, &bg->bg_inode_table_lo, &bg->bg_inode_table_hi, blk);
}
// Takes clusters, matching ext4_free_group_clusters.
void ext4_free_group_clusters_set(struct super_block *sb, struct ext4_disk_group_desc *bg, u32 count)
{
	split32(sb, &bg->bg_free_clusters_lo, &bg->bg_free_clusters_hi, count);
}
void ext4_free_inodes_set(struct super_block *sb, struct ext4_disk_group_desc *bg, u32 count)
{
	split32(sb, &bg->bg_free_inodes_lo, &bg->bg_free_inodes_hi, count);
}
void ext4_used_dirs_set(struct super_block *sb, struct ext4_disk_group_desc *bg, u32 count)
{
	split32(sb, &bg->bg_dir_count_lo, &bg->bg_dir_count_hi, count);
}
void ext4_itable_unused_set(struct super_block *sb, struct ext4_disk_group_desc *bg, u32 count)
{
	split32(sb, &bg->bg_unused_inodes_lo, &bg->bg_unused_inodes_hi, count);
}

// The running crc32c register: stored values are the register after the data, never
// inverted, so a fresh computation starts from ~0.
u32 ext4_chksum(u32 crc, const void *address, unsigned int length)
{
	return crc32c(crc, address, length);
}

// Starts from ~0 rather than the volume's seed, and stops just short of s_checksum, so the stored
// value never feeds into itself.
u32 ext4_superblock_csum(const struct ext4_disk_super *es)
{
	return ext4_chksum(~0u, es, offsetof(struct ext4_disk_super, s_checksum));
}

// Returns 1 for a match and also when the volume carries no metadata checksums. The feature is
// read from `es` itself, so the check needs nothing from the volume information behind `sb`.
int ext4_superblock_csum_verify(struct super_block *sb, const struct ext4_disk_super *es)
{
	if (!(le32_to_cpu(es->s_ro_compat_features) & EXT4_FEATURE_RO_COMPAT_METADATA_CSUM))
		return 1;
	(void)sb;
	return le32_to_cpu(es->s_checksum) == ext4_superblock_csum(es);
}

// Belongs after every other change to the superblock and before it is written, because any later
// edit makes the stored value wrong.
void ext4_super_csum_update(struct super_block *sb)
{
	struct ext4_disk_super *es = EXT4_SB(sb)->disk_super;
	if (ext4_has_metadata_csum(sb))
		es->s_checksum = cpu_to_le32(ext4_superblock_csum(es));
}

u32 ext4_volume_csum_seed(const struct ext4_disk_super *es)
{
	// A stored seed wins over the UUID, which lets the UUID change without every metadata checksum
	// having to be rewritten.
	if (le32_to_cpu(es->s_incompat_features) & EXT4_FEATURE_INCOMPAT_METADATA_CSUM_SEED)
		return le32_to_cpu(es->s_stored_csum_seed);
	// Volumes with EA inodes need a seed even when metadata checksums are off, so either feature
	// is enough to derive one from the UUID.
	if ((le32_to_cpu(es->s_ro_compat_features) & EXT4_FEATURE_RO_COMPAT_METADATA_CSUM) ||
	    (le32_to_cpu(es->s_incompat_features) & EXT4_FEATURE_INCOMPAT_EA_INODE))
		return ext4_chksum(~0u, es->s_volume_uuid, sizeof(es->s_volume_uuid));
	return 0;
}

// Picks one of two algorithms by feature: crc32c cut to 16 bits for metadata_csum, else crc16 for
// uninit_bg, else 0. Both mix in the little-endian group number, so a valid descriptor copied to
// another group's slot does not normally match there.
u16 ext4_gd_csum_compute(struct super_block *sb, u32 group, const struct ext4_disk_group_desc *gdp)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	const u8 *bytes = (const u8 *)gdp;
	const unsigned at = offsetof(struct ext4_disk_group_desc, bg_desc_csum);
	__le32 le_group = cpu_to_le32(group);

	if (ext4_has_metadata_csum(sb)) {
		// Two zero bytes stand in for the checksum field, so the result is the same whatever
		// bg_desc_csum holds at the time.
		const u8 zero[2] = {0, 0};
		u32 crc = ext4_chksum(fsi->csum_seed, &le_group, sizeof(le_group));
		crc = ext4_chksum(crc, bytes, at);
		crc = ext4_chksum(crc, zero, sizeof(zero));
		// With `at` = 30, a 32-byte descriptor has nothing after the field (32 > 32 is false),
		// while a 64-byte one adds the 32 bytes from 0x20 on.
		if (fsi->desc_size > at + 2)
			crc = ext4_chksum(crc, bytes + at + 2, (unsigned)(fsi->desc_size - at - 2));
		// The field is 16 bits wide, so only the low half of the crc32c is kept.
		return (u16)crc;
	}
	if (!ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_UNINIT_BG))
		return 0;
	u16 crc = crc16(~0, fsi->disk_super->s_volume_uuid, sizeof(fsi->disk_super->s_volume_uuid));
	crc = crc16(crc, (const u8 *)&le_group, sizeof(le_group));
	// Unlike the crc32c form, this one leaves the checksum field out altogether instead of feeding
	// zeros for it. The two must not be made alike, or existing volumes would fail the check.
	crc = crc16(crc, bytes, at);
	unsigned desc_size = le16_to_cpu(fsi->disk_super->s_group_desc_size);
	if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT) && desc_size > at + 2) {
		// The descriptor buffer holds the volume's own size, which mount checked.
		if (desc_size > fsi->desc_size)
			desc_size = (unsigned)fsi->desc_size;
		crc = crc16(crc, bytes + at + 2, desc_size - at - 2);
	}
	return crc;
}

// Returns 1 for a good descriptor, and also when the volume has no descriptor checksums. The
// computed value is converted to little-endian, so both sides are compared in disk order.
int ext4_gd_csum_check(struct super_block *sb, u32 group, const struct ext4_disk_group_desc *gdp)
{
	if (ext4_has_group_desc_csum(sb) && gdp->bg_desc_csum != cpu_to_le16(ext4_gd_csum_compute(sb, group, gdp)))
		return 0;
	return 1;
}

// Does nothing on a volume without descriptor checksums, so callers need not test the feature
// first.
void ext4_gd_csum_store(struct super_block *sb, u32 group, struct ext4_disk_group_desc *gdp)
{
	if (ext4_has_group_desc_csum(sb))
		gdp->bg_desc_csum = cpu_to_le16(ext4_gd_csum_compute(sb, group, gdp));
}

// Says whether a group starts with a copy of the superblock. Group 0, which holds the primary,
// counts as well.
int ext4_group_has_backup(struct super_block *sb, u32 group)
{
	struct ext4_disk_super *es = EXT4_SB(sb)->disk_super;
	if (group == 0)
		return 1;
	// Here only the two listed groups hold copies. A slot of 0 adds nothing, since group 0 was
	// answered above.
	if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_SPARSE_SUPER2))
		return group == le32_to_cpu(es->s_backup_groups[0]) || group == le32_to_cpu(es->s_backup_groups[1]);
	if (group == 1 || !ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER))
		return 1;
	// Powers of 3, 5 and 7 are odd, so half of the groups are settled without dividing. The sparse
	// layout gives 0, 1, 3, 5, 7, 9, 25, 27, 49 and so on.
	if (!(group & 1))
		return 0;
	return power_of(group, 3) || power_of(group, 5) || power_of(group, 7);
}

// Counts the blocks that descriptors take up in this group. With 64 descriptors per block and
// every group in the meta-group layout, group 129 is in meta group 2 at position 1 and holds one
// block; group 130 holds none.
unsigned long ext4_group_desc_blocks(struct super_block *sb, u32 group)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	unsigned long first_meta = le32_to_cpu(fsi->disk_super->s_first_meta_group);
	bool meta_bg = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG);
	unsigned long metagroup = group / fsi->descs_per_block;

	// Groups ahead of the first meta group keep the classic layout, where the table sits only
	// beside a superblock copy.
	if (!meta_bg || metagroup < first_meta) {
		if (!ext4_group_has_backup(sb, group))
			return 0;
		return meta_bg ? first_meta : fsi->desc_blocks;
	}
	unsigned long at = group % fsi->descs_per_block;
	// A meta group is described by a single block, kept in its first, second and last groups.
	if (at == 0 || at == 1 || at == fsi->descs_per_block - 1)
		return 1;
	return 0;
}

u64 ext4_group_first_block(struct super_block *sb, u32 group)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// Widened before multiplying, because the product can pass 32 bits. With 8192 blocks per group
	// and data starting at block 1, group 3 starts at 24577.
	return (u64)group * fsi->blocks_per_group + le32_to_cpu(fsi->disk_super->s_data_start_block);
}

// Where mount finds descriptor block `n`: after the superblock's own block, or in the
// meta-group layout at the start of the meta group it describes.
u64 ext4_desc_block_location(struct super_block *sb, u64 sb_block, unsigned long n)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG) ||
	    n < le32_to_cpu(fsi->disk_super->s_first_meta_group))
		return sb_block + n + 1;
	u32 group = (u32)(n * fsi->descs_per_block);
	// A superblock copy occupies the group's first block and pushes the descriptor block one
	// further.
	u64 at = ext4_group_first_block(sb, group) + (ext4_group_has_backup(sb, group) ? 1 : 0);
	// With 1024-byte blocks the primary superblock is block 1, not block 0. If data also starts at
	// 0, descriptor block 0 therefore lands at 0 + 1 + 1 = 2.
	if (n == 0 && sb->s_blocksize == 1024 && le32_to_cpu(fsi->disk_super->s_data_start_block) == 0)
		at++;
	return at;
}

// Changes only the superblock in memory; writing it out is left to the caller. A volume already
// past the old revision returns untouched.
void ext4_update_dynamic_rev(struct super_block *sb)
{
	struct ext4_disk_super *es = EXT4_SB(sb)->disk_super;
	if (le32_to_cpu(es->s_revision) > EXT4_GOOD_OLD_REV)
		return;
	ext4_warn(sb, "updating to rev %d because of new feature flag, running e2fsck is recommended",
		  EXT4_DYNAMIC_REV);
	// The old revision implies these two values, while the dynamic one reads them from the
	// superblock, so they must be filled in when the revision goes up.
	es->s_first_normal_inode = cpu_to_le32(EXT4_GOOD_OLD_FIRST_INO);
	es->s_inode_record_size = cpu_to_le16(EXT4_GOOD_OLD_INODE_SIZE);
	es->s_revision = cpu_to_le32(EXT4_DYNAMIC_REV);
}

// Returns 1 to allow and 0 to refuse. An unknown incompat bit refuses even a read-only mount,
// since the layout itself may not be understood.
int ext4_features_allow_mount(struct super_block *sb, int readonly)
{
	u32 incompat = le32_to_cpu(EXT4_SB(sb)->disk_super->s_incompat_features);
	u32 ro_compat = le32_to_cpu(EXT4_SB(sb)->disk_super->s_ro_compat_features);

	if (incompat & EXT4_FEATURE_INCOMPAT_UNSUPP) {
		ext4_log(sb, KERN_ERR, "Couldn't mount because of unsupported optional features (%x)",
			 incompat & EXT4_FEATURE_INCOMPAT_UNSUPP);
		return 0;
	}
	// Unknown ro_compat bits endanger only writers, so a reader skips the remaining checks.
	if (readonly)
		return 1;
	// This case succeeds but turns the mount read-only, so a caller that asked for write access
	// has to look at s_flags as well as the result.
	if (ro_compat & EXT4_FEATURE_RO_COMPAT_READONLY) {
		ext4_log(sb, KERN_INFO, "filesystem is read-only");
		sb->s_flags |= SB_RDONLY;
		return 1;
	}
	if (ro_compat & EXT4_FEATURE_RO_COMPAT_UNSUPP) {
		ext4_log(sb, KERN_ERR, "couldn't mount RDWR because of unsupported optional features (%x)",
			 ro_compat & EXT4_FEATURE_RO_COMPAT_UNSUPP);
		return 0;
	}
	if ((ro_compat & EXT4_FEATURE_RO_COMPAT_BIGALLOC) && !(incompat & EXT4_FEATURE_INCOMPAT_EXTENTS)) {
		ext4_log(sb, KERN_ERR, "Can't support bigalloc feature without extents feature\n");
		return 0;
	}
	return 1;
}

// Tells whether the volume fits what ext2 (2) or ext3 (3) would accept; any other as_type passes.
// Unknown ro_compat bits matter only for a writable mount, as in the gate above.
int ext4_older_type_allows(struct super_block *sb, int as_type, int readonly)
{
	u32 compat = le32_to_cpu(EXT4_SB(sb)->disk_super->s_compat_features);
	u32 incompat = le32_to_cpu(EXT4_SB(sb)->disk_super->s_incompat_features);
	u32 ro_compat = le32_to_cpu(EXT4_SB(sb)->disk_super->s_ro_compat_features);
	if (as_type == 2)
		return !(incompat & ~EXT2_FEATURE_INCOMPAT_SUPP) && (readonly || !(ro_compat & ~EXT2_FEATURE_RO_COMPAT_SUPP));
	// Type 3 also insists on a journal, so a volume without one is refused under that type even if
	// its other features fit.
	if (as_type == 3)
		return !(incompat & ~EXT3_FEATURE_INCOMPAT_SUPP) && (compat & EXT4_FEATURE_COMPAT_JOURNAL) &&
		       (readonly || !(ro_compat & ~EXT3_FEATURE_RO_COMPAT_SUPP));
	return 1;
}

} // extern "C"
