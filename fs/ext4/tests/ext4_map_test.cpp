// Block mapping against mkfs.ext4 and debugfs: files of images built from sparse trees are
// mapped block by block as debugfs's bmap maps them, through extent trees of depth 0 to 2
// and block pointers down to triple-indirect blocks; the node validator's answers on
// damaged roots and tree blocks; the status cache's merging, splitting and shrinking.
#include <gtest/gtest.h>

#include "ext4_fixture.h"
#include "../ext4_extents.h"
#include "../ext4_internal.h"

#include <ombri/err.h>
#include <ombri/errno.h>

#include <map>

using namespace ext4_test;

namespace {

// A tree of sparse files: "deep" has `extents` one-block runs two blocks apart; "ind"
// holds blocks 0, 11, 12, 1036 and the first triple-indirect one (with 4 KiB blocks) or
// the 1 KiB equivalents; "dense" is a plain 300-block file; "empty" has no block.
std::string sparse_tree(const std::string &name, unsigned block, unsigned extents)
{
	std::string dir = ext4_scratch(name + "-d");
	std::string py = "import os\n"
			 "b=" + std::to_string(block) + "\n"
			 "d='" + dir + "'\n"
			 "os.makedirs(d, exist_ok=True)\n"
			 "A=b//4\n"
			 "with open(d+'/deep','wb') as f:\n"
			 "  for i in range(" + std::to_string(extents) + "):\n"
			 "    f.seek(2*i*b); f.write(bytes([i%251+1])*b)\n"
			 "with open(d+'/ind','wb') as f:\n"
			 "  for n in [0, 11, 12, 12+A, 12+A+A*A, 12+A+A*A+5]:\n"
			 "    f.seek(n*b); f.write(b'x'*b)\n"
			 "with open(d+'/dense','wb') as f: f.write(b'y'*b*300)\n"
			 "open(d+'/empty','wb').close()\n";
	std::string script = ext4_scratch(name + "-mk.py");
	std::ofstream(script) << py;
	EXPECT_EQ(sh("rm -rf " + dir + " && python3 " + script).status, 0);
	return dir;
}


// debugfs's bmap for each block: the physical block, 0 for a hole.
std::vector<u64> peer_bmap(const std::string &img, unsigned long ino, const std::vector<u32> &blocks)
{
	std::string cmds;
	for (u32 b : blocks)
		cmds += "bmap <" + std::to_string(ino) + "> " + std::to_string(b) + "\n";
	std::string file = ext4_scratch("bmap-cmds");
	std::ofstream(file) << cmds;
	std::stringstream in(sh("debugfs -f " + file + " " + img + " 2>/dev/null").out);
	std::vector<u64> out;
	for (std::string l; std::getline(in, l);)
		if (!l.empty() && l.compare(0, 8, "debugfs:") != 0 && l.compare(0, 8, "debugfs ") != 0) {
			if (l.find_first_not_of("0123456789") != std::string::npos) {
				ADD_FAILURE() << "debugfs said: " << l;
				continue;
			}
			out.push_back(std::stoull(l));
		}
	return out;
}

// The depth debugfs's "ex" shows: the largest level number of its lines.
unsigned peer_depth(const std::string &img, unsigned long ino)
{
	std::stringstream in(sh("debugfs -R 'ex <" + std::to_string(ino) + ">' " + img + " 2>/dev/null").out);
	unsigned depth = 0;
	std::regex line(R"(^\s*(\d+)/\s*(\d+)\s)");
	std::smatch m;
	for (std::string l; std::getline(in, l);)
		if (std::regex_search(l, m, line))
			depth = std::max<unsigned>(depth, (unsigned)std::stoul(m[2]));
	return depth;
}

struct mapped {
	int ret;
	u64 pblk;
	u32 len, flags;
};
mapped map_of(struct inode *inode, u32 lblk, u32 len, int flags = 0)
{
	struct ext4_map_blocks map = {};
	map.m_lblk = lblk;
	map.m_len = len;
	int ret = ext4_map_blocks(nullptr, inode, &map, flags);
	return {ret, map.m_pblk, map.m_len, map.m_flags};
}


} // namespace

TEST(Ext4Map, FilesMapAsDebugfsMapsThem)
{
	const struct {
		const char *name, *opts, *size;
		unsigned block, extents, depth; // "deep"'s tree depth, per debugfs
	} variants[] = {
		{"map4k", "-b 4096", "128M", 4096, 2000, 2},
		{"map4k-1", "-b 4096 -O ^metadata_csum", "64M", 4096, 1000, 1},
		{"map1k", "-b 1024", "160M", 1024, 12000, 2},
		{"map1k-ind", "-b 1024 -O ^extent,^64bit,^flex_bg", "160M", 1024, 3000, 0},
		{"map4k-ind", "-b 4096 -O ^extent,^64bit", "128M", 4096, 3000, 0},
	};
	u64 seed = 93;
	auto rng = [&] { return (u32)((seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 33); };
	for (auto &v : variants) {
		SCOPED_TRACE(v.name);
		std::string dir = sparse_tree(v.name, v.block, v.extents);
		std::string img = ext4_scratch(v.name);
		ASSERT_EQ(sh(std::string("mkfs.ext4 -q -F -E lazy_itable_init=0 ") + v.opts + " -d " + dir + " " + img + " " +
			     v.size)
				  .status,
			  0);
		auto files = files_of(img);
		ASSERT_EQ(files.size(), 4u);
		if (v.depth)
			EXPECT_EQ(peer_depth(img, files["deep"]), v.depth);
		u32 A = v.block / 4;
		std::map<std::string, std::vector<u32>> probes;
		for (auto &[name, ino] : files) {
			std::vector<u32> &p = probes[name];
			u32 span = name == "deep" ? 2 * v.extents + 4 : name == "ind" ? 12 + A + A * A + 8 : 310;
			for (u32 b : {0u, 1u, 11u, 12u, 13u, 12 + A - 1, 12 + A, 12 + A + 1, 12 + A + A * A, 12 + A + A * A + 5})
				p.push_back(b);
			for (int i = 0; i < 2500; i++)
				p.push_back(rng() % span);
		}
		std::map<std::string, std::vector<u64>> peer;
		for (auto &[name, ino] : files) {
			peer[name] = peer_bmap(img, ino, probes[name]);
			ASSERT_EQ(peer[name].size(), probes[name].size()) << name;
		}
		run([&] {
			mounted_image mi(img);
			mount_of m(mi.disk.bdev, SB_RDONLY, nullptr);
			ASSERT_EQ(m.err, 0);
			for (auto &[name, ino] : files) {
				SCOPED_TRACE(name);
				struct inode *inode = ext4_iget(m.sb, ino, EXT4_IGET_NORMAL);
				ASSERT_FALSE(IS_ERR(inode));
				// Twice: the first answers come from the tree, the second from the cache.
				for (int pass = 0; pass < 2; pass++) {
					for (size_t i = 0; i < probes[name].size(); i++) {
						mapped r = map_of(inode, probes[name][i], 1);
						ASSERT_GE(r.ret, 0) << probes[name][i];
						EXPECT_EQ(r.ret ? r.pblk : 0, peer[name][i]) << "block " << probes[name][i] << " pass " << pass;
						EXPECT_EQ(r.ret > 0, (r.flags & EXT4_MAP_MAPPED) != 0);
					}
				}
				// bmap answers the same through the address space.
				for (size_t i = 0; i < 50; i++)
					EXPECT_EQ(ext4_bmap(inode->i_mapping, probes[name][i]), peer[name][i]);
				iput(inode);
			}
		});
	}
}

TEST(Ext4Map, RunsHolesAndLimits)
{
	std::string dir = sparse_tree("runs", 4096, 10);
	std::string img = ext4_scratch("runs");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 4096 -O ^extent,^64bit -d " + dir + " " + img + " 64M").status, 0);
	std::string eimg = ext4_scratch("runs-ext");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 4096 -d " + dir + " " + eimg + " 64M").status, 0);
	auto files = files_of(img);
	run([&] {
		{
			mounted_image mi(img);
			mount_of m(mi.disk.bdev, SB_RDONLY, nullptr);
			ASSERT_EQ(m.err, 0);
			struct inode *ind = ext4_iget(m.sb, files["ind"], EXT4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(ind));
			// Block 1036 (the first double-indirect one) is mapped; a file whose double
			// pointer is missing shows its whole subtree as one hole.
			const struct {
				u32 lblk, len;
				int ret;
				u32 out_len;
			} holes[] = {
				{1, 1u << 31, 0, 1},	      // a direct slot is a hole of its own
				{13, 1u << 31, 0, 1},	      // a missing pointer of the single-indirect block
				{1037, 1u << 31, 0, 1},	      // and of a double-indirect leaf
				{1036 + 1024, 5000, 0, 1024}, // a missing leaf under the double block
			};
			for (auto &h : holes) {
				mapped r = map_of(ind, h.lblk, h.len);
				EXPECT_EQ(r.ret, h.ret) << h.lblk;
				EXPECT_EQ(r.len, h.out_len) << h.lblk;
			}
			iput(ind);
			struct inode *dense = ext4_iget(m.sb, files["dense"], EXT4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(dense));
			// A run stops at the end of the direct slots and at the last pointer of an
			// indirect block, with the boundary flag there.
			mapped r = map_of(dense, 0, 300);
			EXPECT_EQ(r.ret, 12);
			r = map_of(dense, 12, 300);
			EXPECT_EQ(r.ret, 288);
			EXPECT_FALSE(r.flags & EXT4_MAP_BOUNDARY);
			iput(dense);
			struct inode *empty = ext4_iget(m.sb, files["empty"], EXT4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(empty));
			// With no double-indirect pointer the hole at 1036 is 1024 x 1024 blocks.
			r = map_of(empty, 1036, 1u << 31);
			EXPECT_EQ(r.ret, 0);
			EXPECT_EQ(r.len, 1048576u);
			r = map_of(empty, 1036, 100);
			EXPECT_EQ(r.len, 100u);
			iput(empty);
		}
		mounted_image mi(eimg);
		mount_of m(mi.disk.bdev, SB_RDONLY, nullptr);
		ASSERT_EQ(m.err, 0);
		struct inode *empty = ext4_iget(m.sb, files_of(eimg)["empty"], EXT4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(empty));
		mapped r = map_of(empty, EXTENT_LBLK_END, 1);
		EXPECT_EQ(r.ret, -EFSCORRUPTED);
		r = map_of(empty, 0xFFFFFFFE, 1);
		EXPECT_EQ(r.ret, 0);
		EXPECT_EQ(r.len, 1u);
		r = map_of(empty, 0, 1u << 31);
		EXPECT_EQ(r.ret, 0);
		EXPECT_EQ(r.len, 0x7FFFFFFFu) << "a request of 2^31 blocks is cut first";
		// The hole was cached: the second look-up answers from the cache with the same.
		struct extent_status es;
		ASSERT_TRUE(ext4_es_lookup_extent(empty, 5, nullptr, &es));
		EXPECT_TRUE(ext4_es_is_hole(&es));
		r = map_of(empty, 0, 1u << 31);
		EXPECT_EQ(r.len, 0x7FFFFFFFu);
		iput(empty);
	});
}

TEST(Ext4Extents, LengthEncoding)
{
	const struct {
		u16 ee_len;
		unsigned len;
		bool unwritten;
	} cases[] = {{1, 1, false}, {32767, 32767, false}, {32768, 32768, false}, {32769, 1, true}, {65535, 32767, true}};
	for (auto &c : cases) {
		struct ext4_extent ex = {};
		ex.ee_len = cpu_to_le16(c.ee_len);
		EXPECT_EQ(ext4_ext_get_actual_len(&ex), c.len) << c.ee_len;
		EXPECT_EQ(ext4_ext_is_unwritten(&ex), c.unwritten) << c.ee_len;
	}
	struct ext4_extent ex = {};
	ex.ee_len = cpu_to_le16(10);
	ext4_ext_mark_unwritten(&ex);
	EXPECT_EQ(le16_to_cpu(ex.ee_len), 32778);
	ext4_ext_mark_initialized(&ex);
	EXPECT_EQ(le16_to_cpu(ex.ee_len), 10);
	ext4_ext_store_pblock(&ex, 0x123456789ABCull);
	EXPECT_EQ(le16_to_cpu(ex.ee_pblk_hi), 0x1234);
	EXPECT_EQ(le32_to_cpu(ex.ee_pblk_lo), 0x56789ABCu);
}

TEST(Ext4Extents, RootsJudgedByTheValidator)
{
	std::string dir = sparse_tree("roots", 4096, 2000);
	std::string img = ext4_scratch("roots");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 4096 -d " + dir + " " + img + " 128M").status, 0);
	auto files = files_of(img);
	struct root {
		u16 magic = EXT4_EXT_MAGIC, entries = 0, max = 4, depth = 0;
		std::vector<std::array<u32, 3>> e; // leaf: lblk, ee_len, pblk; index: lblk, child
	};
	const struct {
		const char *name;
		root r;
		long err;
		const char *why; // the reason the report gives, or null when valid
		u64 reported = 0; // the block the report names: an overlapping entry's own
	} cases[] = {
		{"empty leaf", {}, 0, nullptr},
		{"bad magic", {0xF30B}, -EFSCORRUPTED, "invalid magic"},
		{"max 0", {EXT4_EXT_MAGIC, 0, 0}, -EFSCORRUPTED, "invalid eh_max"},
		{"max 5", {EXT4_EXT_MAGIC, 0, 5}, -EFSCORRUPTED, "too large eh_max"},
		{"entries above max", {EXT4_EXT_MAGIC, 5, 4}, -EFSCORRUPTED, "invalid eh_entries"},
		{"index without entries", {EXT4_EXT_MAGIC, 0, 4, 1}, -EFSCORRUPTED, "eh_entries is 0 but eh_depth is > 0"},
		{"two extents", {EXT4_EXT_MAGIC, 2, 4, 0, {{0, 10, 3000}, {10, 5, 4000}}}, 0, nullptr},
		{"wraps", {EXT4_EXT_MAGIC, 1, 4, 0, {{0xFFFFFFF0u, 32, 3000}}}, -EFSCORRUPTED, "invalid extent entries"},
		{"ends at the last block", {EXT4_EXT_MAGIC, 1, 4, 0, {{0xFFFFFFF0u, 16, 3000}}}, 0, nullptr},
		{"overlaps", {EXT4_EXT_MAGIC, 2, 4, 0, {{0, 10, 3000}, {9, 5, 4000}}}, -EFSCORRUPTED, "invalid extent entries", 4000},
		{"unsorted", {EXT4_EXT_MAGIC, 2, 4, 0, {{20, 10, 3000}, {0, 5, 4000}}}, -EFSCORRUPTED, "invalid extent entries", 4000},
		{"zero length", {EXT4_EXT_MAGIC, 1, 4, 0, {{0, 0, 3000}}}, -EFSCORRUPTED, "invalid extent entries"},
		{"past the volume", {EXT4_EXT_MAGIC, 1, 4, 0, {{0, 10, 32765}}}, -EFSCORRUPTED, "invalid extent entries"},
		{"over the superblock", {EXT4_EXT_MAGIC, 1, 4, 0, {{0, 1, 0}}}, -EFSCORRUPTED, "invalid extent entries"},
		{"depth 33", {EXT4_EXT_MAGIC, 1, 4, 33, {{0, 3000, 0}}}, -EFSCORRUPTED, "too large eh_depth"},
	};
	run([&] {
		mounted_image mi(img);
		mount_of m(mi.disk.bdev, SB_RDONLY, nullptr);
		ASSERT_EQ(m.err, 0);
		struct inode *inode = ext4_iget(m.sb, files["empty"], EXT4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(inode));
		// Every report is wanted here, not ten per five seconds.
		m.fsi()->err_ratelimit.interval = 0;
		__le32 saved[15];
		memcpy(saved, EXT4_I(inode)->i_map_area, sizeof(saved));
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			auto *eh = ext_inode_hdr(inode);
			memset(eh, 0, 60);
			eh->eh_signature = cpu_to_le16(c.r.magic);
			eh->eh_entries = cpu_to_le16(c.r.entries);
			eh->eh_max = cpu_to_le16(c.r.max);
			eh->eh_depth = cpu_to_le16(c.r.depth);
			for (size_t i = 0; i < c.r.e.size(); i++) {
				if (c.r.depth) {
					auto *ix = EXT_FIRST_INDEX(eh) + i;
					ix->ei_block = cpu_to_le32(c.r.e[i][0]);
					ext4_idx_store_pblock(ix, c.r.e[i][1]);
				} else {
					auto *ex = EXT_FIRST_EXTENT(eh) + i;
					ex->ee_block = cpu_to_le32(c.r.e[i][0]);
					ex->ee_len = cpu_to_le16((u16)c.r.e[i][1]);
					ext4_ext_store_pblock(ex, c.r.e[i][2]);
				}
			}
			rcu_log log;
			EXPECT_EQ(ext4_ext_check_inode(inode, "test", 1), c.err);
			if (c.why) {
				char want[200];
				snprintf(want, sizeof(want), "pblk %llu bad header/extent: %s - magic %x, entries %u, max %u(4), depth %u(%u)",
					 (unsigned long long)c.reported, c.why, c.r.magic, c.r.entries, c.r.max, c.r.depth, c.r.depth);
				EXPECT_TRUE(said(log, want)) << joined(log);
			} else {
				EXPECT_EQ(log.lines().size(), 0u) << joined(log);
			}
		}
		// A valid empty root: the path's leaf has no extent.
		auto *eh = ext_inode_hdr(inode);
		memset(eh, 0, 60);
		eh->eh_signature = cpu_to_le16(EXT4_EXT_MAGIC);
		eh->eh_max = cpu_to_le16(4);
		struct extent_path_level *path = ext4_find_extent(inode, 7, nullptr, 0);
		ASSERT_FALSE(IS_ERR(path));
		EXPECT_EQ(path[0].p_ext, nullptr);
		ext4_free_ext_path(path);
		// Depth 6 is past what a look-up walks.
		eh->eh_depth = cpu_to_le16(6);
		eh->eh_entries = cpu_to_le16(1);
		{
			rcu_log log;
			path = ext4_find_extent(inode, 7, nullptr, 0);
			EXPECT_EQ(PTR_ERR(path), -EFSCORRUPTED);
			EXPECT_TRUE(said(log, "inode has invalid extent depth: 6")) << joined(log);
		}
		memcpy(EXT4_I(inode)->i_map_area, saved, sizeof(saved));
		iput(inode);
	});
}

TEST(Ext4Extents, TreeBlocksCheckedOnRead)
{
	std::string dir = sparse_tree("tblk", 4096, 1000);
	std::string img = ext4_scratch("tblk");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 4096 -d " + dir + " " + img + " 128M").status, 0);
	auto files = files_of(img);
	run([&] {
		mounted_image mi(img);
		mount_of m(mi.disk.bdev, SB_RDONLY, nullptr);
		ASSERT_EQ(m.err, 0);
		struct inode *inode = ext4_iget(m.sb, files["deep"], EXT4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(inode));
		ASSERT_EQ(ext_depth(inode), 1u);
		struct ext4_extent_idx *ix = EXT_FIRST_INDEX(ext_inode_hdr(inode));
		// mkfs.ext4's leaf checks out, tail and all.
		struct buffer_head *bh = ext4_ext_read_tree_block("test", 1, inode, ix, 0, EXTENT_READ_NO_CACHE);
		ASSERT_FALSE(IS_ERR(bh));
		auto *eh = ext_block_hdr(bh);
		std::vector<char> pristine(bh->b_data, bh->b_data + 4096);
		EXPECT_EQ(le16_to_cpu(eh->eh_max), 340);
		EXPECT_EQ((u8 *)ext4_extent_tail_of(eh) - (u8 *)eh, 4092);
		// A node of capacity 100 has its tail at 1212: the bytes after it are not summed.
		u16 max = 100;
		eh->eh_max = cpu_to_le16(max);
		eh->eh_entries = cpu_to_le16(std::min<u16>(le16_to_cpu(eh->eh_entries), 50));
		ext4_extent_tail_of(eh)->tail_crc = cpu_to_le32(ext4_extent_block_csum(inode, eh));
		const struct {
			size_t at;
			long err;
		} bytes[] = {{1216, 0}, {2000, 0}, {4095, 0}, {1212, -EFSBADCRC}, {1211, -EFSBADCRC}, {700, -EFSBADCRC}};
		for (auto &b : bytes) {
			SCOPED_TRACE(b.at);
			u8 keep = (u8)bh->b_data[b.at];
			bh->b_data[b.at] ^= 0x40;
			clear_buffer_verified(bh);
			rcu_log log;
			struct buffer_head *again = ext4_ext_read_tree_block("test", 1, inode, ix, 0, EXTENT_READ_NO_CACHE);
			EXPECT_EQ(IS_ERR(again) ? PTR_ERR(again) : 0, b.err);
			if (!IS_ERR(again))
				brelse(again);
			EXPECT_EQ(said(log, "extent tree corrupted"), b.err == -EFSBADCRC) << joined(log);
			bh->b_data[b.at] = (char)keep;
		}
		// A leaf whose first entry does not start where its index says.
		eh->eh_max = cpu_to_le16(340);
		ext4_extent_tail_of(eh)->tail_crc = cpu_to_le32(ext4_extent_block_csum(inode, eh));
		u32 first = le32_to_cpu(EXT_FIRST_EXTENT(eh)->ee_block);
		EXT_FIRST_EXTENT(eh)->ee_block = cpu_to_le32(first + 1);
		ext4_extent_tail_of(eh)->tail_crc = cpu_to_le32(ext4_extent_block_csum(inode, eh));
		clear_buffer_verified(bh);
		{
			rcu_log log;
			struct buffer_head *again = ext4_ext_read_tree_block("test", 1, inode, ix, 0, 0);
			EXPECT_EQ(PTR_ERR(again), -EFSCORRUPTED);
			EXPECT_TRUE(said(log, "invalid extent entries")) << joined(log);
		}
		memcpy(bh->b_data, pristine.data(), pristine.size());
		clear_buffer_verified(bh);
		brelse(bh);
		// Precache reads every leaf into the status cache: afterwards nothing misses.
		EXPECT_EQ(ext4_ext_precache(inode), 0);
		s64 misses = atomic64_read(&m.fsi()->es_misses);
		for (u32 b = 0; b < 1999; b += 7)
			EXPECT_GE(map_of(inode, b, 1).ret, 0);
		EXPECT_EQ(atomic64_read(&m.fsi()->es_misses), misses);
		iput(inode);
	});
}

TEST(Ext4StatusCache, MergeSplitAndShrink)
{
	std::string img = make_image("es", "-b 4096", "32M");
	run([&] {
		mounted_image mi(img);
		mount_of m(mi.disk.bdev, SB_RDONLY, nullptr);
		ASSERT_EQ(m.err, 0);
		struct inode *inode = ext4_iget(m.sb, EXT4_ROOT_INO, EXT4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(inode));
		auto entries = [&] {
			std::vector<std::array<u64, 3>> out; // lblk, len, pblk
			for (u32 b = 0; b < 200;) {
				struct extent_status es;
				u32 next = 0;
				if (!ext4_es_lookup_extent(inode, b, &next, &es)) {
					b++;
					continue;
				}
				out.push_back({es.es_lblk, es.es_len, ext4_es_pblock(&es)});
				b = es.es_lblk + es.es_len;
			}
			return out;
		};
		auto reset = [&] { ext4_es_remove_extent(inode, 0, EXTENT_LBLK_END); };
		reset();
		EXPECT_EQ(ext4_es_insert_extent(inode, 10, 5, 100, EXTENT_STATUS_WRITTEN), 0);
		EXPECT_EQ(ext4_es_insert_extent(inode, 15, 5, 105, EXTENT_STATUS_WRITTEN), 0);
		EXPECT_EQ(entries(), (std::vector<std::array<u64, 3>>{{10, 10, 100}}));
		reset();
		ext4_es_insert_extent(inode, 10, 5, 100, EXTENT_STATUS_WRITTEN);
		ext4_es_insert_extent(inode, 15, 5, 106, EXTENT_STATUS_WRITTEN);
		EXPECT_EQ(entries(), (std::vector<std::array<u64, 3>>{{10, 5, 100}, {15, 5, 106}}));
		// Inserting in front merges backwards too, moving the physical start.
		reset();
		ext4_es_insert_extent(inode, 15, 5, 105, EXTENT_STATUS_WRITTEN);
		ext4_es_insert_extent(inode, 10, 5, 100, EXTENT_STATUS_WRITTEN);
		EXPECT_EQ(entries(), (std::vector<std::array<u64, 3>>{{10, 10, 100}}));
		// Unwritten and written do not merge; an insertion replaces what it covers.
		ext4_es_insert_extent(inode, 20, 5, 110, EXTENT_STATUS_UNWRITTEN);
		ext4_es_insert_extent(inode, 12, 2, 500, EXTENT_STATUS_WRITTEN);
		EXPECT_EQ(entries(),
			  (std::vector<std::array<u64, 3>>{{10, 2, 100}, {12, 2, 500}, {14, 6, 104}, {20, 5, 110}}));
		reset();
		ext4_es_insert_extent(inode, 10, 10, ~0ull, EXTENT_STATUS_DELAYED);
		EXPECT_EQ(ext4_es_remove_extent(inode, 12, 2), 0);
		auto got = entries();
		ASSERT_EQ(got.size(), 2u);
		EXPECT_EQ(got[0][0], 10u);
		EXPECT_EQ(got[0][1], 2u);
		EXPECT_EQ(got[1][0], 14u);
		EXPECT_EQ(got[1][1], 6u);
		EXPECT_EQ(got[1][2], ES_SPLIT_PBLK);
		// Shrinking: a written entry looked up survives one pass and goes on the next;
		// delayed entries survive every pass and dropping the clean ones.
		ext4_es_insert_extent(inode, 100, 4, 900, EXTENT_STATUS_WRITTEN);
		struct extent_status es;
		ASSERT_TRUE(ext4_es_lookup_extent(inode, 100, nullptr, &es));
		EXPECT_EQ(EXT4_I(inode)->i_es_shk_nr, 1u);
		ext4_es_shrink_some(m.fsi(), 128, nullptr);
		EXPECT_EQ(EXT4_I(inode)->i_es_shk_nr, 1u) << "the referenced entry has its second chance";
		ext4_es_shrink_some(m.fsi(), 128, nullptr);
		EXPECT_EQ(EXT4_I(inode)->i_es_shk_nr, 0u);
		EXPECT_EQ(EXT4_I(inode)->i_es_all_nr, 2u) << "both delayed entries stay";
		ext4_es_insert_extent(inode, 100, 4, 900, EXTENT_STATUS_WRITTEN);
		ext4_es_drop_clean(inode);
		EXPECT_EQ(EXT4_I(inode)->i_es_all_nr, 2u);
		s64 all = atomic64_read(&m.fsi()->es_all_cnt);
		// Delayed and written at once is reported and still recorded.
		{
			rcu_log log;
			EXPECT_EQ(ext4_es_insert_extent(inode, 150, 1, 5, EXTENT_STATUS_DELAYED | EXTENT_STATUS_WRITTEN), 0);
			EXPECT_TRUE(said(log, "Inserting extent [150/1] as  delayed and written which can potentially  cause data loss."))
				<< joined(log);
		}
		reset();
		EXPECT_EQ(atomic64_read(&m.fsi()->es_all_cnt), all - 2) << "the volume's count follows the inode's";
		iput(inode);
	});
}

// Trees damaged on disk by debugfs: the load or the first look-up refuses them with the
// node report and -EFSCORRUPTED, and nothing is mapped.
TEST(Ext4Extents, TreesDamagedByDebugfs)
{
	std::string dir = sparse_tree("damaged", 4096, 1000);
	std::string pristine = ext4_scratch("damaged");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 4096 -d " + dir + " " + pristine + " 128M").status, 0);
	auto files = files_of(pristine);
	std::string deep = std::to_string(files["deep"]), dense = std::to_string(files["dense"]);
	// block[0] holds magic and entries, block[1] capacity and depth, block[3..5] the first entry.
	const struct {
		const char *name;
		std::string edit;
		std::string ino;
		bool at_load; // refused when the inode is read, else at the first look-up
		const char *why;
	} cases[] = {
		{"magic", "sif <" + dense + "> block[0] 0x0001F30B", dense, true, "invalid magic"},
		{"entries above capacity", "sif <" + dense + "> block[0] 0x0005F30A", dense, true, "invalid eh_entries"},
		{"capacity above 4", "sif <" + dense + "> block[1] 0x00000005", dense, true, "too large eh_max"},
		{"depth 6", "sif <" + deep + "> block[1] 0x00060004", deep, false, "inode has invalid extent depth: 6"},
		{"leaves taken for index nodes", "sif <" + deep + "> block[1] 0x00020004", deep, false, "unexpected eh_depth"},
		{"zero length", "sif <" + dense + "> block[4] 0x00000000", dense, true, "invalid extent entries"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string img = ext4_scratch("damaged-work");
		ASSERT_EQ(sh("cp " + pristine + " " + img).status, 0);
		ASSERT_EQ(sh("debugfs -w -R '" + c.edit + "' " + img + " 2>&1 | grep -v '^debugfs '").out, "");
		run([&] {
			mounted_image mi(img);
			mount_of m(mi.disk.bdev, SB_RDONLY, nullptr);
			ASSERT_EQ(m.err, 0);
			rcu_log log;
			struct inode *inode = ext4_iget(m.sb, std::stoul(c.ino), EXT4_IGET_NORMAL);
			if (c.at_load) {
				EXPECT_EQ(PTR_ERR(inode), -EFSCORRUPTED);
				if (!IS_ERR(inode))
					iput(inode);
			} else {
				ASSERT_FALSE(IS_ERR(inode));
				// A look-up walks into a node the root misdescribes and stops there.
				for (u32 b : {0u, 1u, 500u}) {
					mapped r = map_of(inode, b, 1);
					EXPECT_EQ(r.ret, -EFSCORRUPTED) << b;
				}
				iput(inode);
			}
			if (c.why)
				EXPECT_TRUE(said(log, c.why)) << joined(log);
			EXPECT_TRUE(said(log, "EXT4-fs error")) << joined(log);
			EXPECT_GE(le32_to_cpu(m.fsi()->disk_super->s_error_total), 1u);
		});
	}
}
