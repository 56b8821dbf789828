// Block bitmaps against mkfs.ext4 and dumpe2fs: every group's bitmap, read from disk or
// built for a group never initialised, has the free clusters and free ranges dumpe2fs
// prints; bitmaps debugfs damaged are refused with their lines and marked corrupt.
#include <gtest/gtest.h>

#include "ext4_fixture.h"
#include "../ext4_internal.h"

#include <ombri/err.h>
#include <ombri/errno.h>

using namespace ext4_test;

namespace {

// Per group from `dumpe2fs`: free clusters and the "Free blocks:" ranges.
struct group_view {
	unsigned free = 0;
	std::string ranges;
	bool block_uninit = false;
};
// A "Group N:" heading opens a new entry, and the count and range lines after it fill the last
// entry opened, so lines ahead of the first heading are skipped. Callers index the result by group
// number, which relies on dumpe2fs printing the groups in order from 0.
std::vector<group_view> groups_of(const std::string &img)
{
	std::vector<group_view> out;
	std::stringstream in(sh("dumpe2fs " + img + " 2>/dev/null").out);
	// The count may be given in blocks or in clusters, and regex_match must cover the whole line,
	// hence the trailing wildcards.
	std::regex head("^Group [0-9]+: .*"), count("^  ([0-9]+) free (blocks|clusters),.*"),
		ranges("^  Free blocks: ?(.*)$");
	std::smatch m;
	for (std::string l; std::getline(in, l);) {
		if (std::regex_match(l, head)) {
			out.emplace_back();
			out.back().block_uninit = l.find("BLOCK_UNINIT") != std::string::npos;
		} else if (!out.empty() && std::regex_match(l, m, count)) {
			out.back().free = (unsigned)std::stoul(m[1]);
		} else if (!out.empty() && std::regex_match(l, m, ranges)) {
			out.back().ranges = m[1];
		}
	}
	return out;
}

// The free ranges of a loaded bitmap in dumpe2fs's words ("a-b, c" in blocks).
std::string ranges_of(struct super_block *sb, u32 group, const u8 *bits)
{
	u32 n = ext4_group_clusters(sb, group);
	u64 first = ext4_group_first_block(sb, group);
	std::string out;
	// A clear bit is a free cluster. With first = 1 and only bits 0 to 2 and 5 clear, c = 0 runs
	// to end = 2 and gives "1-3", then c = 5 stands alone and gives ", 6".
	for (u32 c = 0; c < n;) {
		if (ext4_test_bit(c, bits)) {
			c++;
			continue;
		}
		u32 end = c;
		while (end + 1 < n && !ext4_test_bit(end + 1, bits))
			end++;
		if (!out.empty())
			out += ", ";
		out += std::to_string(first + c);
		if (end != c)
			out += "-" + std::to_string(first + end);
		c = end + 1;
	}
	return out;
}


// Returns what debugfs complained about, empty when every command went through: stderr goes to the
// pipe before stdout is dropped, and grep takes out the version banner. The quoted EOF keeps the
// shell from expanding anything in the commands.
std::string debugfs_w(const std::string &img, const std::string &cmds)
{
	return sh("debugfs -w -f - " + img + " 2>&1 >/dev/null <<'EOF' | grep -v '^debugfs '\n" + cmds + "\nEOF\n").out;
}

} // namespace

TEST(Ext4Bitmaps, EveryGroupHasDumpe2fsFreeCountAndRanges)
{
	const struct {
		const char *name, *opts, *size;
		bool ranges; // dumpe2fs's ranges are in blocks, ours in clusters: compared without bigalloc
	} variants[] = {
		{"bm4k", "-b 4096", "256M", true},
		{"bm1k-noflex", "-b 1024 -O ^flex_bg", "40M", true},
		{"bm-uninit", "-b 1024 -O ^metadata_csum,uninit_bg", "40M", true},
		{"bm-bigalloc", "-b 4096 -O bigalloc -C 16384", "256M", false},
		{"bm-metabg", "-b 1024 -O meta_bg,^resize_inode", "40M", true},
	};
	for (auto &v : variants) {
		SCOPED_TRACE(v.name);
		std::string img = make_image(v.name, v.opts, v.size);
		std::vector<group_view> peer = groups_of(img);
		unsigned uninit = 0;
		// A failed ASSERT returns from this lambda only, so the remaining variants still run.
		run([&] {
			mounted_image mi(img);
			rcu_log log;
			mount_of m(mi.disk.bdev, SB_RDONLY, nullptr);
			ASSERT_EQ(m.err, 0) << joined(log);
			struct super_block *sb = m.sb;
			ASSERT_EQ(peer.size(), m.fsi()->groups_count);
			u64 sum = 0;
			for (u32 g = 0; g < m.fsi()->groups_count; g++) {
				SCOPED_TRACE(g);
				struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, g, nullptr);
				ASSERT_NE(gdp, nullptr);
				if (peer[g].block_uninit) {
					uninit++;
					// The count computed for a group never initialised must already agree with
					// dumpe2fs before its bitmap is built by the load below.
					EXPECT_EQ(ext4_group_free_after_init(sb, g, gdp), peer[g].free);
				}
				struct buffer_head *bh = ext4_load_block_bitmap(sb, g);
				ASSERT_FALSE(IS_ERR(bh)) << PTR_ERR(bh);
				EXPECT_TRUE(buffer_verified(bh));
				u32 n = ext4_group_clusters(sb, g);
				unsigned free = 0;
				for (u32 c = 0; c < n; c++)
					free += !ext4_test_bit(c, bh->b_data);
				EXPECT_EQ(free, peer[g].free);
				if (v.ranges)
					EXPECT_EQ(ranges_of(sb, g, (const u8 *)bh->b_data), peer[g].ranges);
				// Past the group's clusters every bit is in use (a short last group).
				for (unsigned long c = n; c < sb->s_blocksize * 8; c += 61)
					EXPECT_TRUE(ext4_test_bit(c, bh->b_data)) << c;
				sum += free;
				brelse(bh);
			}
			// The filesystem-wide sum must equal what was counted bit by bit over the groups.
			EXPECT_EQ(ext4_sum_free_clusters(sb), sum);
		});
		if (std::string(v.name) == "bm-uninit")
			EXPECT_GE(uninit, 2u) << "the variant is meant to have groups never initialised";
	}
}

TEST(Ext4Bitmaps, DamagedBitmapsAreRefusedAndMarked)
{
	std::string csum = make_image("bmbad-csum", "-b 4096", "200M");
	std::string uninit = make_image("bmbad-uninit", "-b 1024 -O ^metadata_csum,uninit_bg", "16M");
	std::string noflex = make_image("bmbad-noflex", "-b 1024 -O ^flex_bg", "16M");
	std::string flex = make_image("bmbad-flex", "-b 1024", "16M");
	// The lazy [^]*? crosses line ends, so the match is the first inode table after the group's
	// heading. No match gives 0.
	auto itable = [](const std::string &img, int g) {
		std::regex at("Group " + std::to_string(g) + ":[^]*?Inode table at ([0-9]+)-");
		std::smatch m;
		std::string out = sh("dumpe2fs " + img + " 2>/dev/null").out;
		return std::regex_search(out, m, at) ? std::stoull(m[1]) : 0ull;
	};
	// The fourth block of each group 1 inode table is the one to free. A table that was not found
	// would give 0 + 3, which is why the check below compares with 3.
	u64 noflex_tab = itable(noflex, 1) + 3, flex_tab = itable(flex, 1) + 3;
	ASSERT_NE(noflex_tab, 3u);
	// The descriptor's own checksum is recalculated after the edit, so the descriptor still passes
	// and the load gets as far as the bitmap's stored checksum.
	EXPECT_EQ(debugfs_w(csum, "set_bg 1 block_bitmap_csum 0\nset_bg 1 checksum calc"), "");
	EXPECT_EQ(debugfs_w(uninit, "set_bg 0 flags 2\nset_bg 0 checksum calc"), "");
	EXPECT_EQ(debugfs_w(noflex, "freeb " + std::to_string(noflex_tab)), "");
	EXPECT_EQ(debugfs_w(flex, "freeb " + std::to_string(flex_tab)), "");
	const struct {
		const char *name;
		const std::string *img;
		u32 group;
		// These differ for the checksum case: the first load finds the mismatch and marks the
		// group, and the later one is refused because of the mark.
		long first, second; // the first load, and a later one of the same group
		std::string line;
		bool marked; // the group's bitmap is taken for corrupt from then on
	} cases[] = {
		{"checksum", &csum, 1, -EFSBADCRC, -EFSCORRUPTED, "bg 1: bad block bitmap checksum", true},
		{"group 0 uninitialised", &uninit, 0, -EFSCORRUPTED, -EFSCORRUPTED,
		 "Block bitmap for bg 0 marked uninitialized", false},
		{"inode table free without flex_bg", &noflex, 1, -EFSCORRUPTED, -EFSCORRUPTED,
		 "bg 1: block " + std::to_string(noflex_tab) + ": invalid block bitmap", true},
		{"inode table free with flex_bg", &flex, 1, 0, 0, "", false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		run([&] {
			mounted_image mi(*c.img);
			mount_of m(mi.disk.bdev, SB_RDONLY, nullptr);
			ASSERT_EQ(m.err, 0);
			// Taken before the load, since marking a group corrupt changes this sum.
			u64 before = ext4_sum_free_clusters(m.sb);
			rcu_log log;
			struct buffer_head *bh = ext4_load_block_bitmap(m.sb, c.group);
			EXPECT_EQ(IS_ERR(bh) ? PTR_ERR(bh) : 0, c.first);
			if (!IS_ERR(bh))
				brelse(bh);
			// The expected text must end a log line that also contains "ext4_". The size test
			// comes before compare because the unsigned subtraction would wrap on a shorter line.
			// An empty expected text never matches.
			bool said = false;
			for (const std::string &l : log.lines())
				said |= !c.line.empty() && l.find("ext4_") != std::string::npos &&
					l.size() >= c.line.size() && l.compare(l.size() - c.line.size(), c.line.size(), c.line) == 0;
			EXPECT_EQ(said, !c.line.empty());
			bh = ext4_load_block_bitmap(m.sb, c.group);
			EXPECT_EQ(IS_ERR(bh) ? PTR_ERR(bh) : 0, c.second);
			if (!IS_ERR(bh))
				brelse(bh);
			bool marked = c.marked;
			EXPECT_EQ(ext4_block_bitmap_corrupt(m.sb, c.group), marked);
			struct ext4_disk_group_desc *gdp = ext4_get_group_desc(m.sb, c.group, nullptr);
			// A marked group's free clusters, as its descriptor counts them, drop out of the sum;
			// an unmarked group leaves it unchanged, even when its load was refused.
			EXPECT_EQ(ext4_sum_free_clusters(m.sb),
				  before - (marked ? ext4_free_group_clusters(m.sb, gdp) : 0));
		});
	}
}
