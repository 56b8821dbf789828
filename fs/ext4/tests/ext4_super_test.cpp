// The superblock and group descriptors against mkfs.ext4 and dumpe2fs: what mke2fs wrote
// reads back with the counts dumpe2fs prints and with every checksum verifying by our own
// computation, the feature gate's answers and messages, descriptor sizes, backup
// placement, 40-bit times, and images corrupted by debugfs refused with the right line.
#include <gtest/gtest.h>

#include "ext4_fixture.h"

#include <ombri/errno.h>
#include <ombri/timekeeping.h>

using namespace ext4_test;

namespace {

// Holds our superblock and group descriptor code to what e2fsprogs writes and reads. In the tests
// over the variants below, dumpe2fs output is gathered first, then a kernel task loads the image
// as a volume and compares. The commit and error tests also go the other way: they copy the disk's
// contents back into the image file for dumpe2fs, and in one case e2fsck, to read. Rules that need
// no disk, such as backup placement and split fields, run on zeroed structures with only the
// relevant fields set.
struct variant {
	const char *name;
	const char *opts;
	const char *size;
};
// Both the count test and the location test walk these rows, so a new row is covered by both. The
// rows vary what the code branches on: no64 clears the 64-bit feature, uninit swaps metadata_csum
// for the older descriptor checksum, and desc128 widens the descriptors.
const variant kVariants[] = {
	{"d1k", "-b 1024", "64M"},
	{"d4k", "-b 4096", "200M"},
	{"nojournal", "-b 4096 -O ^has_journal", "64M"},
	{"no64", "-b 4096 -O ^64bit", "64M"},
	{"bigalloc", "-b 4096 -O bigalloc -C 16384", "128M"},
	{"metabg", "-b 1024 -O meta_bg,^resize_inode", "64M"},
	{"inline", "-b 4096 -O inline_data", "64M"},
	{"uninit", "-b 1024 -O ^metadata_csum,uninit_bg", "64M"},
	{"desc128", "-b 4096 -E desc_size=128", "64M"},
};

// What dumpe2fs says of one image, gathered before the kernel task runs (the shell is slow).
struct peer_view {
	// The header text comes from dumpe2fs -h, the full text also lists the groups. Stderr is
	// dropped, so a failed command leaves an empty text that makes the later comparisons fail.
	std::string img, header, full;
};
peer_view view_of(const variant &v)
{
	peer_view p;
	p.img = make_image(v.name, v.opts, v.size);
	p.header = sh("dumpe2fs -h " + p.img + " 2>/dev/null").out;
	p.full = sh("dumpe2fs " + p.img + " 2>/dev/null").out;
	return p;
}
// Returns the rest of the first line that starts with the label and a colon, less the leading
// blanks, or an empty string when there is none. The label goes into the pattern unescaped, so it
// must not contain regex metacharacters.
std::string field(const std::string &text, const std::string &label)
{
	// Anchoring at a line start keeps a label from matching inside a longer one. The anchor is
	// itself a capture, which is why the value is the second group.
	std::regex line("(^|\n)" + label + ":[ \t]*([^\n]*)");
	std::smatch m;
	return std::regex_search(text, m, line) ? std::string(m[2]) : std::string();
}

} // namespace

TEST(Ext4Super, MkfsImagesReadBackWithDumpe2fsCountsAndValidChecksums)
{
	for (const variant &v : kVariants) {
		SCOPED_TRACE(v.name);
		peer_view p = view_of(v);
		run([&] {
			volume vol(p.img);
			// An ASSERT inside the lambda returns from the lambda only, so a variant that fails to
			// load does not stop the loop over the others.
			ASSERT_EQ(vol.load(), 0);
			struct ext4_disk_super *es = vol.fsi->disk_super;
			bool is_64bit = ext4_has_incompat(vol.sb, EXT4_FEATURE_INCOMPAT_64BIT);
			EXPECT_EQ(le16_to_cpu(es->s_signature), 0xEF53);
			EXPECT_EQ(field(p.header, "Filesystem magic number"), "0xEF53");
			EXPECT_EQ(std::to_string(ext4_blocks_count(es, is_64bit)), field(p.header, "Block count"));
			EXPECT_EQ(std::to_string(ext4_free_blocks_count(es, is_64bit)), field(p.header, "Free blocks"));
			EXPECT_EQ(std::to_string(le32_to_cpu(es->s_free_inodes)), field(p.header, "Free inodes"));
			EXPECT_EQ(std::to_string(vol.sb->s_blocksize), field(p.header, "Block size"));
			EXPECT_EQ(std::to_string(vol.fsi->blocks_per_group), field(p.header, "Blocks per group"));
			// Every descriptor's stored checksum is what we compute, and so is the
			// superblock's: mke2fs wrote them, we recompute them from scratch.
			for (u32 g = 0; g < vol.fsi->groups_count; g++) {
				struct ext4_disk_group_desc *gdp = ext4_get_group_desc(vol.sb, g, nullptr);
				ASSERT_NE(gdp, nullptr);
				// The stored value is little-endian and is converted before comparing, while the
				// computed one is already in CPU order.
				EXPECT_EQ(le16_to_cpu(gdp->bg_desc_csum), ext4_gd_csum_compute(vol.sb, g, gdp)) << g;
				// Without this, a volume that carried no descriptor checksums could pass the
				// equality above with zero on both sides.
				EXPECT_NE(le16_to_cpu(gdp->bg_desc_csum), 0) << g;
				// The group number is part of the checksummed data, so a descriptor copied to
				// another group's slot is caught even though its bytes are intact.
				EXPECT_FALSE(ext4_gd_csum_check(vol.sb, g + 1, gdp))
					<< g << ": a descriptor checked under another group number must fail";
			}
			// Valid groups run from 0 to groups_count - 1. Such a lookup is also recorded as a
			// filesystem error, as RemountReadOnlyPolicyAndOutOfRangeGroup shows.
			EXPECT_EQ(ext4_get_group_desc(vol.sb, vol.fsi->groups_count, nullptr), nullptr);
			// The superblock has a checksum of its own only with metadata_csum. The one row that
			// clears that feature must have the uninit_bg checksum instead, or the descriptor
			// checks above would have had nothing to verify.
			if (ext4_has_metadata_csum(vol.sb))
				EXPECT_EQ(le32_to_cpu(es->s_checksum), ext4_superblock_csum(es));
			else
				EXPECT_TRUE(ext4_has_ro_compat(vol.sb, EXT4_FEATURE_RO_COMPAT_UNINIT_BG));
		});
	}
}

TEST(Ext4Super, DescriptorLocationsAndBackupsMatchDumpe2fs)
{
	for (const variant &v : kVariants) {
		SCOPED_TRACE(v.name);
		peer_view p = view_of(v);
		// One group as dumpe2fs prints it: its first block, then the starts of the block bitmap,
		// inode bitmap and inode table, and whether a superblock line was present.
		struct place {
			u32 group;
			u64 first, bb, ib, it;
			bool backup;
		};
		std::vector<place> places;
		// Captures the group number, its first block, an optional superblock line, and the three
		// locations. The third capture is empty when the line after the group heading names no
		// superblock. The lazy middle part skips descriptor and checksum lines until the first
		// block bitmap line, so a group is not paired with a later group's locations.
		std::regex one(R"(Group (\d+): \(Blocks (\d+)-\d+\)[^\n]*\n((?:\s+(?:Primary|Backup) superblock)?)(?:[^\n]*\n)*?\s+Block bitmap at (\d+)[^\n]*\n\s+Inode bitmap at (\d+)[^\n]*\n\s+Inode table at (\d+))");
		for (std::sregex_iterator it(p.full.begin(), p.full.end(), one), end; it != end; ++it)
			places.push_back({(u32)std::stoul((*it)[1]), std::stoull((*it)[2]), std::stoull((*it)[4]),
					  std::stoull((*it)[5]), std::stoull((*it)[6]), (*it)[3].length() > 0});
		// This one is outside the lambda, so a listing the pattern cannot read ends the whole test
		// instead of passing with nothing compared.
		ASSERT_FALSE(places.empty());
		run([&] {
			volume vol(p.img);
			ASSERT_EQ(vol.load(), 0);
			// Catches a pattern that matched only some of the groups, which the loop below could
			// not notice.
			EXPECT_EQ(places.size(), vol.fsi->groups_count);
			for (const place &pl : places) {
				struct ext4_disk_group_desc *gdp = ext4_get_group_desc(vol.sb, pl.group, nullptr);
				ASSERT_NE(gdp, nullptr);
				EXPECT_EQ(ext4_group_first_block(vol.sb, pl.group), pl.first) << pl.group;
				EXPECT_EQ(ext4_block_bitmap(vol.sb, gdp), pl.bb) << pl.group;
				EXPECT_EQ(ext4_inode_bitmap(vol.sb, gdp), pl.ib) << pl.group;
				EXPECT_EQ(ext4_inode_table(vol.sb, gdp), pl.it) << pl.group;
				// Group 0 holds the primary superblock, and the pattern accepts Primary as well as
				// Backup, so the function is expected to answer yes for it too.
				EXPECT_EQ((bool)ext4_group_has_backup(vol.sb, pl.group), pl.backup) << pl.group;
			}
		});
	}
}

TEST(Ext4Super, BackupPlacement)
{
	struct ext4_disk_super es {};
	struct ext4_fs_info fsi {};
	struct super_block sb {};
	fsi.disk_super = &es;
	sb.s_fs_info = &fsi;
	// With sparse_super, copies live in groups 0 and 1 and in powers of 3, 5 and 7.
	es.s_ro_compat_features = cpu_to_le32(EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER);
	const u32 yes[] = {0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125, 243, 343, 2401};
	// Products of different bases must not pass: 15 is 3 * 5, 45 is 9 * 5 and 105 is 3 * 5 * 7. 48
	// and 50 sit on either side of the valid 49.
	const u32 no[] = {2, 4, 6, 15, 21, 35, 45, 48, 50, 75, 99, 105};
	for (u32 g : yes)
		EXPECT_TRUE(ext4_group_has_backup(&sb, g)) << g;
	for (u32 g : no)
		EXPECT_FALSE(ext4_group_has_backup(&sb, g)) << g;
	// Without the feature a copy is kept in each group, so the same list flips to yes.
	es.s_ro_compat_features = 0;
	for (u32 g : no)
		EXPECT_TRUE(ext4_group_has_backup(&sb, g)) << g;
	// sparse_super2 names two groups explicitly, and group 0 still counts. Groups 3 and 49 would
	// be accepted by both earlier rules, so refusing them shows that the list decides.
	es.s_compat_features = cpu_to_le32(EXT4_FEATURE_COMPAT_SPARSE_SUPER2);
	es.s_backup_groups[0] = cpu_to_le32(1);
	es.s_backup_groups[1] = cpu_to_le32(45);
	EXPECT_TRUE(ext4_group_has_backup(&sb, 0));
	EXPECT_TRUE(ext4_group_has_backup(&sb, 1));
	EXPECT_TRUE(ext4_group_has_backup(&sb, 45));
	EXPECT_FALSE(ext4_group_has_backup(&sb, 3));
	EXPECT_FALSE(ext4_group_has_backup(&sb, 49));
}

TEST(Ext4Super, DescriptorHalvesFollowTheDescriptorSize)
{
	struct ext4_disk_super es {};
	struct ext4_fs_info fsi {};
	struct super_block sb {};
	fsi.disk_super = &es;
	sb.s_fs_info = &fsi;
	struct ext4_disk_group_desc gd;
	// A non-zero fill makes any wrongly read or written high half visible.
	memset(&gd, 0xA5, sizeof(gd));
	// The feature words stay zero throughout, so the accessors have only desc_size to tell them
	// whether high halves exist.
	fsi.desc_size = 32;
	EXPECT_EQ(ext4_block_bitmap(&sb, &gd), 0xA5A5A5A5ull);
	EXPECT_EQ(ext4_free_group_clusters(&sb, &gd), 0xA5A5u);
	// 0x1122334455 splits into a low half of 0x22334455 and a high half of 0x11. At 32 bytes the
	// 0x11 is dropped, because on disk those bytes would belong to the next descriptor.
	ext4_inode_table_set(&sb, &gd, 0x1122334455ull);
	EXPECT_EQ(le32_to_cpu(gd.bg_inode_table_lo), 0x22334455u);
	EXPECT_EQ(le32_to_cpu(gd.bg_inode_table_hi), 0xA5A5A5A5u) << "a 32-byte descriptor has no high half";
	fsi.desc_size = 64;
	ext4_inode_table_set(&sb, &gd, 0x1122334455ull);
	EXPECT_EQ(ext4_inode_table(&sb, &gd), 0x1122334455ull);
	// Here the halves are 16 bits wide, so 0x12345 becomes 0x2345 and 0x1.
	ext4_free_inodes_set(&sb, &gd, 0x12345);
	EXPECT_EQ(le16_to_cpu(gd.bg_free_inodes_lo), 0x2345);
	EXPECT_EQ(le16_to_cpu(gd.bg_free_inodes_hi), 0x1);
	EXPECT_EQ(ext4_free_inodes_count(&sb, &gd), 0x12345u);
}

TEST(Ext4Super, FortyBitTimesRoundTrip)
{
	struct ext4_disk_super es {};
	// The low 32 bits and a high byte together hold 0 to 2^40 - 1. Values outside are clamped, so
	// 2^40 reads back as 0xFFFFFFFFFF and -1 as 0. 0x80000000 must come back positive, not
	// sign-extended.
	const struct {
		time64_t in, out;
		u32 lo;
		u8 hi;
	} cases[] = {
		{0, 0, 0, 0},
		{0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0},
		{0x80000000, 0x80000000, 0x80000000, 0},
		{0x100000000, 0x100000000, 0, 1},
		{0x1234567890, 0x1234567890, 0x34567890, 0x12},
		{0xFFFFFFFFFF, 0xFFFFFFFFFF, 0xFFFFFFFF, 0xFF},
		{0x10000000000, 0xFFFFFFFFFF, 0xFFFFFFFF, 0xFF},
		{-1, 0, 0, 0},
	};
	// The same structure is reused, so the last case must really clear the 0xFF left in the high
	// byte by the one before.
	for (auto &c : cases) {
		ext4_set_super_time_field(&es, s_write_time, c.in);
		EXPECT_EQ(le32_to_cpu(es.s_write_time), c.lo) << c.in;
		EXPECT_EQ(es.s_write_time_hi, c.hi) << c.in;
		EXPECT_EQ(ext4_super_time(&es, s_write_time), c.out) << c.in;
	}
}

TEST(Ext4Super, FeatureGate)
{
	run([] {
		std::string base = make_image("gate", "-b 1024", "16M");
		std::vector<uint8_t> pristine = slurp(base);
		// Unknown incompat bits refuse even a read-only mount, unknown ro_compat bits only a
		// writable one. The message prints just the unsupported bits in hex without a prefix:
		// 0x40000 | 0x0800 gives 40800. A null line means no message is checked.
		const struct {
			bool incompat;
			u32 bits;
			bool readonly;
			int result;
			const char *line;
		} cases[] = {
			{true, 0x0001, true, -EINVAL, "Couldn't mount because of unsupported optional features (1)"},
			{true, 0x1000, true, -EINVAL, "Couldn't mount because of unsupported optional features (1000)"},
			{true, 0x40000 | 0x0800, false, -EINVAL, "Couldn't mount because of unsupported optional features (40800)"},
			{true, 0x80000000, true, -EINVAL, "Couldn't mount because of unsupported optional features (80000000)"},
			{false, 0x0080, false, -EINVAL, "couldn't mount RDWR because of unsupported optional features (80)"},
			{false, 0x10000 | 0x4000, false, -EINVAL,
			 "couldn't mount RDWR because of unsupported optional features (14000)"},
			{false, 0x0080, true, 0, nullptr},
			{false, 0x1000, false, 0, "filesystem is read-only"},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.bits);
			// Patches OR bits in, so the image is restored first or they would pile up from case
			// to case.
			spill(base, pristine);
			patch_super(base, [&](struct ext4_disk_super *es) {
				if (c.incompat)
					es->s_incompat_features = cpu_to_le32(le32_to_cpu(es->s_incompat_features) | c.bits);
				else
					es->s_ro_compat_features = cpu_to_le32(le32_to_cpu(es->s_ro_compat_features) | c.bits);
			});
			volume vol(base, c.readonly);
			rcu_log log;
			EXPECT_EQ(vol.load(), c.result);
			if (c.line)
				EXPECT_TRUE(log.has(std::string("EXT4-fs (") + vol.disk.name() + "): " + c.line));
			// This ro_compat bit lets a writable mount succeed but turns it read-only. The same
			// number among the incompat cases is refused outright, hence the second condition.
			if (c.bits == 0x1000 && !c.incompat)
				EXPECT_TRUE(vol.sb->s_flags & SB_RDONLY);
		}
	});
}

TEST(Ext4Super, OlderTypesAcceptNarrowerSets)
{
	struct ext4_disk_super es {};
	struct ext4_fs_info fsi {};
	struct super_block sb {};
	fsi.disk_super = &es;
	sb.s_fs_info = &fsi;
	// Expected answers for type 2 writable, type 2 read-only and type 3 writable. Rows one and two
	// differ only in compat bit 0x4, which type 3 needs; ro_compat bit 0x8 in the last row leaves
	// only the read-only type 2 mount.
	const struct {
		u32 compat, incompat, ro_compat;
		int ext2_rw, ext2_ro, ext3_rw;
	} cases[] = {
		{0, 0x0012, 0x0007, 1, 1, 0},
		{0x4, 0x0012, 0x0007, 1, 1, 1},
		{0x4, 0x0016, 0x0007, 0, 0, 1},
		{0, 0x0002 | 0x0040, 0, 0, 0, 0},
		{0x4, 0x0002, 0x0008, 0, 1, 0},
	};
	for (auto &c : cases) {
		es.s_compat_features = cpu_to_le32(c.compat);
		es.s_incompat_features = cpu_to_le32(c.incompat);
		es.s_ro_compat_features = cpu_to_le32(c.ro_compat);
		EXPECT_EQ(ext4_older_type_allows(&sb, 2, 0), c.ext2_rw) << c.incompat;
		EXPECT_EQ(ext4_older_type_allows(&sb, 2, 1), c.ext2_ro) << c.incompat;
		EXPECT_EQ(ext4_older_type_allows(&sb, 3, 0), c.ext3_rw) << c.incompat;
	}
}

TEST(Ext4Super, DescriptorSizesOnA64BitVolume)
{
	run([] {
		std::string base = make_image("descsz", "-b 4096", "32M");
		std::vector<uint8_t> pristine = slurp(base);
		// Refused sizes are below 64 (32, 48), not a power of two (48, 96) or above 1024 (2048).
		const struct {
			u16 size;
			bool refused;
		} cases[] = {{32, true}, {48, true}, {2048, true}, {96, true}, {64, false}, {128, false}, {1024, false}};
		for (auto &c : cases) {
			SCOPED_TRACE(c.size);
			spill(base, pristine);
			patch_super(base, [&](struct ext4_disk_super *es) { es->s_group_desc_size = cpu_to_le16(c.size); });
			volume vol(base, true);
			rcu_log log;
			int err = vol.load();
			bool said = log.has("EXT4-fs (" + vol.disk.name() + "): unsupported descriptor size " + std::to_string(c.size));
			EXPECT_EQ(said, c.refused);
			// For 128 and 1024 only the absence of the size message is held. The tables on disk
			// were not rewritten to match the patched size, so the result of the load is left
			// open.
			if (c.refused)
				EXPECT_EQ(err, -EINVAL);
			if (c.size == 64)
				EXPECT_EQ(err, 0);
		}
	});
}

TEST(Ext4Super, ImagesCorruptedByDebugfsAreRefusedWithTheirLine)
{
	run([] {
		std::string base = make_image("bad", "-b 1024", "16M");
		std::vector<uint8_t> pristine = slurp(base);
		// Messages are matched as prefixes, so "1000 vs" can stop before the second figure. In the
		// last case block 16000 lies inside the volume, but only 383 blocks follow it up to 16383,
		// too few for the inode table.
		const struct {
			const char *cmd;
			int err;
			std::vector<std::string> lines;
		} cases[] = {
			{"magic 0", -EINVAL, {"VFS: Can't find ext4 filesystem"}},
			{"ssv log_block_size 7", -EINVAL, {"Invalid log block size: 7"}},
			{"ssv first_ino 5", -EINVAL, {"invalid first ino: 5"}},
			{"checksum 0", -EFSBADCRC,
			 {"VFS: Found ext4 filesystem with invalid superblock checksum.  Run e2fsck?"}},
			{"set_bg 1 checksum 0", -EUCLEAN, {"ext4_check_descriptors: Checksum for group 1 failed", "group descriptors corrupted!"}},
			{"ssv inodes_count 1000", -EINVAL, {"inodes count not valid: 1000 vs"}},
			{"set_bg 1 block_bitmap 1", -EUCLEAN, {"ext4_check_descriptors: Block bitmap for group 1 overlaps superblock"}},
			{"set_bg 1 inode_table 16000", -EUCLEAN, {"ext4_check_descriptors: Inode table for group 1 not in group (block 16000)!"}},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.cmd);
			spill(base, pristine);
			// debugfs 1.47 has no ssv field for the signature and recomputes the
			// checksum after any ssv, so those two are written as bytes.
			std::string cmd = c.cmd;
			if (cmd == "magic 0")
				patch_super(base, [](struct ext4_disk_super *es) { es->s_signature = 0; });
			else if (cmd == "checksum 0")
				patch_super(base, [](struct ext4_disk_super *es) { es->s_checksum = 0; }, false);
			else
				ASSERT_EQ(sh("debugfs -w -R '" + cmd + "' " + base + " 2>&1 | grep -v '^debugfs '").out, "");
			volume vol(base);
			rcu_log log;
			EXPECT_EQ(vol.load(), c.err);
			std::string prefix = "EXT4-fs (" + vol.disk.name() + "): ";
			// The position carries over from one wanted line to the next, so the lines must appear
			// in the listed order, though others may come between them.
			size_t at = 0;
			for (const std::string &want : c.lines) {
				bool found = false;
				for (; at < log.lines().size() && !found; at++)
					found = log.lines()[at].rfind(prefix + want, 0) == 0;
				EXPECT_TRUE(found) << want;
			}
		}
		// The cases above use the symbolic names; these pin the numbers a caller of mount would
		// see.
		EXPECT_EQ(-EFSBADCRC, -74);
		EXPECT_EQ(-EFSCORRUPTED, -117);
	});
}

TEST(Ext4Super, SuperblockCopyNamedBySbBlock)
{
	run([] {
		// Group 1 of a 1 KiB volume starts at block 8193 and holds a backup.
		std::string img = make_image("sbcopy", "-b 1024", "32M");
		std::vector<uint8_t> bytes = slurp(img);
		// The primary superblock occupies bytes 1024 to 2047. Clearing it means a successful load
		// can only have used the copy.
		memset(bytes.data() + 1024, 0, 1024);
		spill(img, bytes);
		volume vol(img, true);
		ASSERT_EQ(vol.load(8193), 0);
		EXPECT_EQ(le16_to_cpu(vol.fsi->disk_super->s_own_group), 1);
		EXPECT_EQ(vol.fsi->sb_block, 8193u);
		// Block 1 is where the cleared primary was, so the same image is refused there.
		volume primary(img, true);
		EXPECT_EQ(primary.load(1, 1), -EINVAL);
	});
}

TEST(Ext4Super, CommittedSuperblockIsWhatE2fsprogsReads)
{
	std::string img = make_image("commit", "-b 4096", "64M");
	std::vector<uint8_t> after;
	time64_t before = 0;
	run([&] {
		volume vol(img);
		ASSERT_EQ(vol.load(), 0);
		struct ext4_disk_super *es = vol.fsi->disk_super;
		before = ktime_get_real_seconds();
		// Eleven characters and the terminating zero.
		memcpy(es->s_volume_label, "ombri-label", 12);
		// A time past 2038 in a field the kernel does not overwrite.
		ext4_set_super_time_field(es, s_check_time, 0x123456789);
		u64 kib = le64_to_cpu(es->s_lifetime_kib_written);
		EXPECT_EQ(ext4_write_super(vol.sb, 1), 0);
		// The write time must fall between the clock readings taken before and after the commit.
		EXPECT_GE(ext4_super_time(es, s_write_time), before);
		EXPECT_LE(ext4_super_time(es, s_write_time), ktime_get_real_seconds());
		EXPECT_GE(le64_to_cpu(es->s_lifetime_kib_written), kib);
		// A buffer left marked by an earlier failed write is written again, with the line.
		rcu_log log;
		set_buffer_write_io_error(vol.fsi->super_bh);
		EXPECT_EQ(ext4_write_super(vol.sb, 1), 0);
		EXPECT_TRUE(log.has("EXT4-fs (" + vol.disk.name() + "): previous I/O error to superblock detected"));
		EXPECT_FALSE(buffer_write_io_error(vol.fsi->super_bh));
		after = disk_to_image(slurp(img), vol.disk);
	});
	spill(img, after);
	EXPECT_EQ(dumpe2fs_field(img, "Filesystem volume name"), "ombri-label");
	// dumpe2fs 1.47 prints only the low 32 bits of the times, so the split is read as bytes.
	EXPECT_EQ(after[1024 + 0x40] | after[1024 + 0x41] << 8 | after[1024 + 0x42] << 16 | (uint32_t)after[1024 + 0x43] << 24,
		  0x23456789u);
	// 0x123456789 is stored as 0x23456789 in the low word and 1 in this high byte.
	EXPECT_EQ(after[1024 + 0x277], 1);
	// -f checks even a volume marked clean and -n changes nothing; status 0 means no errors were
	// found.
	shell_result fsck = sh("e2fsck -fn " + img);
	EXPECT_EQ(fsck.status, 0) << fsck.out;
}

namespace {

// Named so that the recorded function is this one.
void trigger_test_error(struct super_block *sb) { ext4_fs_error(sb, "oops"); }

int lines_starting(rcu_log &log, const std::string &prefix)
{
	int n = 0;
	for (const std::string &l : log.lines())
		n += l.rfind(prefix, 0) == 0;
	return n;
}

} // namespace

TEST(Ext4Errors, BurstIsRateLimitedButEveryErrorIsRecorded)
{
	std::string img = make_image("errs", "-b 1024", "16M");
	ASSERT_EQ(dumpe2fs_field(img, "Errors behavior"), "Continue");
	std::vector<uint8_t> after;
	run([&] {
		// A wall clock past 2038, so that the error times need their high bytes.
		struct timespec64 now = {0x123456789, 5};
		ASSERT_EQ(do_settimeofday64(&now), 0);
		volume vol(img);
		ASSERT_EQ(vol.load(), 0);
		rcu_log log;
		// Printing is limited but recording is not: a burst of 100 may show at most 10 lines,
		// while the on-disk counter must read exactly 100.
		for (int i = 0; i < 100; i++)
			trigger_test_error(vol.sb);
		std::string prefix = "EXT4-fs error (device " + vol.disk.name() + "): trigger_test_error:";
		int printed = lines_starting(log, prefix);
		EXPECT_GE(printed, 1);
		EXPECT_LE(printed, 10);
		struct ext4_disk_super *es = vol.fsi->disk_super;
		EXPECT_EQ(le32_to_cpu(es->s_error_total), 100u);
		EXPECT_EQ(std::string((const char *)es->s_first_error_func), "trigger_test_error");
		EXPECT_TRUE(le16_to_cpu(es->s_fs_state) & EXT4_ERROR_FS);
		EXPECT_GE(ext4_super_time(es, s_first_error_time), 0x123456789);
		EXPECT_EQ(es->s_first_error_time_hi, 1);
		EXPECT_FALSE(vol.sb->s_flags & SB_RDONLY) << "errors=continue leaves the volume writable";
		EXPECT_FALSE(vol.fsi->mount_flags & EXT4_MF_FS_ABORTED);
		after = disk_to_image(slurp(img), vol.disk);
	});
	spill(img, after);
	EXPECT_EQ(dumpe2fs_field(img, "FS Error count"), "100");
	EXPECT_EQ(dumpe2fs_field(img, "First error function"), "trigger_test_error");
	EXPECT_EQ(dumpe2fs_field(img, "Last error function"), "trigger_test_error");
	EXPECT_EQ(dumpe2fs_field(img, "Filesystem state"), "clean with errors");
}

TEST(Ext4Errors, RemountReadOnlyPolicyAndOutOfRangeGroup)
{
	std::string img = make_image("errro", "-b 1024 -e remount-ro", "16M");
	run([&] {
		volume vol(img);
		ASSERT_EQ(vol.load(), 0);
		rcu_log log;
		u32 groups = vol.fsi->groups_count;
		EXPECT_EQ(ext4_get_group_desc(vol.sb, groups, nullptr), nullptr);
		EXPECT_EQ(lines_starting(log, "EXT4-fs error (device " + vol.disk.name() +
						      "): ext4_get_group_desc:"),
			  1);
		// The remount notice must come last, after the error that caused it.
		EXPECT_TRUE(log.lines().size() && log.lines().back() == "EXT4-fs (" + vol.disk.name() +
								     "): Remounting filesystem read-only");
		bool said = false;
		for (const std::string &l : log.lines())
			said |= l.find("block_group >= groups_count - block_group = " + std::to_string(groups) +
				       ", groups_count = " + std::to_string(groups)) != std::string::npos;
		EXPECT_TRUE(said);
		EXPECT_TRUE(vol.sb->s_flags & SB_RDONLY);
		EXPECT_TRUE(vol.fsi->mount_flags & EXT4_MF_FS_ABORTED);
		// An aborted volume still serves lookups of valid groups, and this one must not add to the
		// error count checked next.
		EXPECT_NE(ext4_get_group_desc(vol.sb, groups - 1, nullptr), nullptr);
		EXPECT_EQ(le32_to_cpu(vol.fsi->disk_super->s_error_total), 1u);
	});
}

TEST(Ext4Super, SbOptionNamesTheSuperblockBlock)
{
	// sb= is recognised only at the start of the string. When it parses, the pointer moves past
	// the number and the comma; 0x2001 is 8193. When it does not, the default block 1 is returned
	// and the string is left whole for the later parser.
	const struct {
		const char *in;
		u64 block;
		const char *rest;
		bool complaint;
	} cases[] = {
		{"sb=8193,errors=panic", 8193, "errors=panic", false},
		{"sb=8193", 8193, "", false},
		{"sb=0x2001,ro", 8193, "ro", false},
		{"sb=12x", 1, "sb=12x", true},
		{"errors=panic,sb=8193", 1, "errors=panic,sb=8193", false},
		{"", 1, "", false},
	};
	run([&] {
		for (auto &c : cases) {
			// The function takes a writable char pointer, so each case works on its own copy of
			// the literal.
			std::string buf = c.in;
			char *opts = buf.data();
			rcu_log log;
			EXPECT_EQ(ext4_sb_block_option(&opts), c.block) << c.in;
			EXPECT_STREQ(opts, c.rest) << c.in;
			EXPECT_EQ(log.has("EXT4-fs: Invalid sb specification: 12x"), c.complaint) << c.in;
		}
		char *none = nullptr;
		EXPECT_EQ(ext4_sb_block_option(&none), 1u);
	});
}
