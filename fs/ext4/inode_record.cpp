// The on-disk inode record: where a number's record lives, its 40-bit times with
// nanoseconds, the two device-number encodings, and its crc32c.
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/kdev_t.h>

#include <stddef.h>

// ext4_raw_inode lays this struct directly over table blocks and ext4_inode_checksum splits the
// record at these offsets. A moved field would make both work on the wrong bytes, so a layout
// change stops the build.
static_assert(sizeof(struct ext4_disk_inode) == 160);
static_assert(offsetof(struct ext4_disk_inode, di_dtime) == 0x14);
static_assert(offsetof(struct ext4_disk_inode, di_gid_lo) == 0x18);
static_assert(offsetof(struct ext4_disk_inode, di_blocks_lo) == 0x1C);
static_assert(offsetof(struct ext4_disk_inode, di_flags) == 0x20);
static_assert(offsetof(struct ext4_disk_inode, di_block_area) == 0x28);
static_assert(offsetof(struct ext4_disk_inode, di_generation) == 0x64);
static_assert(offsetof(struct ext4_disk_inode, di_size_hi) == 0x6C);
static_assert(offsetof(struct ext4_disk_inode, di_blocks_hi) == 0x74);
static_assert(offsetof(struct ext4_disk_inode, di_uid_hi) == 0x78);
static_assert(offsetof(struct ext4_disk_inode, di_checksum_lo) == 0x7C);
static_assert(offsetof(struct ext4_disk_inode, di_reserved) == 0x7E);
static_assert(offsetof(struct ext4_disk_inode, di_extra_isize) == 0x80);
static_assert(offsetof(struct ext4_disk_inode, di_checksum_hi) == 0x82);
static_assert(offsetof(struct ext4_disk_inode, di_ctime_extra) == 0x84);
static_assert(offsetof(struct ext4_disk_inode, di_atime_extra) == 0x8C);
static_assert(offsetof(struct ext4_disk_inode, di_crtime) == 0x90);
static_assert(offsetof(struct ext4_disk_inode, di_version_hi) == 0x98);
static_assert(offsetof(struct ext4_disk_inode, di_projid) == 0x9C);

namespace {

// A record of the old size ends before di_extra_isize, so reading the field there would pick up
// bytes beyond the record. 0 makes the callers treat the high checksum half as absent.
unsigned extra_isize_of(struct super_block *sb, const struct ext4_disk_inode *raw)
{
	return EXT4_SB(sb)->inode_size > EXT4_GOOD_OLD_INODE_SIZE ? le16_to_cpu(raw->di_extra_isize) : 0;
}

} // namespace

extern "C" {

// The base is signed seconds; the extra word holds two epoch bits at the bottom and nanoseconds
// above them. Base 0x80000000 with epoch 1 gives -2147483648 + 4294967296 = 2147483648. Without
// the extra word the nanoseconds are 0.
struct timespec64 ext4_decode_time(__le32 base, const __le32 *extra)
{
	struct timespec64 t;
	t.tv_sec = (s32)le32_to_cpu(base);
	t.tv_nsec = 0;
	if (extra) {
		u32 e = le32_to_cpu(*extra);
		t.tv_sec += (time64_t)(e & 3) << 32;
		t.tv_nsec = e >> 2;
	}
	return t;
}

// The inverse of ext4_decode_time. For 2147483648 the base reads back as -2147483648, the
// difference is 4294967296 and the epoch 1. For -1 the base reads back as -1, so the epoch stays
// 0.
void ext4_encode_time(struct timespec64 t, __le32 *base, __le32 *extra)
{
	*base = cpu_to_le32((u32)t.tv_sec);
	if (extra) {
		// The epoch bits count what the sign-extended base leaves over.
		u32 epoch = (u32)(((t.tv_sec - (s32)(u32)t.tv_sec) >> 32) & 3);
		*extra = cpu_to_le32(epoch | (u32)t.tv_nsec << 2);
	}
}

// A nonzero first word is the old 8-bit major and minor form; zero sends the decoder to the second
// word, so the encoder must clear whichever word it does not use.
dev_t ext4_decode_dev(const __le32 *block_area)
{
	u32 old = le32_to_cpu(block_area[0]);
	if (old)
		return MKDEV((old >> 8) & 0xFF, old & 0xFF);
	u32 dev = le32_to_cpu(block_area[1]);
	return MKDEV((dev & 0xFFF00) >> 8, (dev & 0xFF) | ((dev >> 12) & 0xFFF00));
}

void ext4_encode_dev(dev_t dev, __le32 *block_area)
{
	u32 major = MAJOR(dev), minor = MINOR(dev);
	if (major < 256 && minor < 256) {
		block_area[0] = cpu_to_le32(major << 8 | minor);
		block_area[1] = 0;
		return;
	}
	block_area[0] = 0;
	// The minor is split around the 12-bit major. Device 259:300 is 0x103 and 0x12C, stored as
	// 0x2C | 0x10300 | 0x100000 = 0x11032C, from which ext4_decode_dev recovers both.
	block_area[1] = cpu_to_le32((minor & 0xFF) | (major & 0xFFF) << 8 | (minor & ~0xFFu) << 12);
	block_area[2] = 0;
}

// Mixing in the number and generation makes a record fail its check when it sits in another
// inode's place or belongs to an earlier use of the number. Both go in as little-endian, so the
// result does not depend on the CPU.
u32 ext4_inode_csum_seed(struct super_block *sb, u32 ino, __le32 generation)
{
	__le32 le_ino = cpu_to_le32(ino);
	u32 crc = ext4_chksum(EXT4_SB(sb)->csum_seed, &le_ino, sizeof(le_ino));
	return ext4_chksum(crc, &generation, sizeof(generation));
}

// The checksum's own fields are fed in as zeroes, so the result is the same whether or not a value
// is stored there. The high field is skipped this way only if di_extra_isize covers it; otherwise
// its bytes are hashed like the rest, up to the full record size.
u32 ext4_inode_checksum(struct super_block *sb, const struct ext4_disk_inode *raw, u32 seed)
{
	const u8 *bytes = (const u8 *)raw;
	const u8 zero[2] = {0, 0};
	unsigned size = (unsigned)EXT4_SB(sb)->inode_size;
	u32 crc = ext4_chksum(seed, bytes, offsetof(struct ext4_disk_inode, di_checksum_lo));
	crc = ext4_chksum(crc, zero, sizeof(zero));
	crc = ext4_chksum(crc, bytes + offsetof(struct ext4_disk_inode, di_reserved), 2);
	if (size > EXT4_GOOD_OLD_INODE_SIZE) {
		unsigned at = offsetof(struct ext4_disk_inode, di_checksum_hi);
		crc = ext4_chksum(crc, bytes + EXT4_GOOD_OLD_INODE_SIZE, 2);
		if (EXT4_FITS_IN_INODE(le16_to_cpu(raw->di_extra_isize), di_checksum_hi)) {
			crc = ext4_chksum(crc, zero, sizeof(zero));
			at += 2;
		}
		crc = ext4_chksum(crc, bytes + at, size - at);
	}
	return crc;
}

// Returns 1 for a match, and also where the volume has no metadata checksums or a nonzero creator
// system. Records without room for the high half compare just the low 16 bits.
int ext4_inode_csum_verify(struct super_block *sb, const struct ext4_disk_inode *raw, u32 ino)
{
	if (le32_to_cpu(EXT4_SB(sb)->disk_super->s_creator_system) != 0 || !ext4_has_metadata_csum(sb))
		return 1;
	u32 crc = ext4_inode_checksum(sb, raw, ext4_inode_csum_seed(sb, ino, raw->di_generation));
	u32 stored = le16_to_cpu(raw->di_checksum_lo);
	if (EXT4_SB(sb)->inode_size > EXT4_GOOD_OLD_INODE_SIZE &&
	    EXT4_FITS_IN_INODE(extra_isize_of(sb, raw), di_checksum_hi))
		stored |= (u32)le16_to_cpu(raw->di_checksum_hi) << 16;
	else
		crc &= 0xFFFF;
	return stored == crc;
}

// The seed is taken from di_generation in the record, so that field and all others must be filled
// in before this call.
void ext4_inode_csum_store(struct super_block *sb, struct ext4_disk_inode *raw, u32 ino)
{
	if (!ext4_has_metadata_csum(sb))
		return;
	u32 crc = ext4_inode_checksum(sb, raw, ext4_inode_csum_seed(sb, ino, raw->di_generation));
	raw->di_checksum_lo = cpu_to_le16((u16)crc);
	if (EXT4_SB(sb)->inode_size > EXT4_GOOD_OLD_INODE_SIZE &&
	    EXT4_FITS_IN_INODE(extra_isize_of(sb, raw), di_checksum_hi))
		raw->di_checksum_hi = cpu_to_le16((u16)(crc >> 16));
}

// The record of inode `ino` inside its inode-table block, with that block's buffer held;
// NULL for a number outside the volume or a block that cannot be read.
struct ext4_disk_inode *ext4_raw_inode(struct super_block *sb, u32 ino, struct buffer_head **bh)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (ino < 1 || ino > le32_to_cpu(fsi->disk_super->s_inode_total))
		return nullptr;
	// Numbers start at 1. With 8192 inodes per group and 16 per block, inode 8210 falls in group 1
	// at index 17: the second table block, slot 1.
	u32 group = (u32)((ino - 1) / fsi->inodes_per_group);
	unsigned long index = (ino - 1) % fsi->inodes_per_group;
	struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, group, nullptr);
	if (!gdp)
		return nullptr;
	u64 block = ext4_inode_table(sb, gdp) + index / fsi->inodes_per_block;
	*bh = sb_bread(sb, block);
	if (!*bh)
		return nullptr;
	return (struct ext4_disk_inode *)((*bh)->b_data + (index % fsi->inodes_per_block) * (unsigned long)fsi->inode_size);
}

} // extern "C"
