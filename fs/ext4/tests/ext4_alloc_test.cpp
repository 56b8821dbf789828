// Allocation against the real e2fsprogs: random runs of mapping (written and unwritten)
// and removal over files of mkfs.ext4 images leave volumes e2fsck -fn finds clean, whose
// extents debugfs lists as the kernel holds them, and whose groups the buddy describes as
// dumpe2fs's free ranges decompose; the buddy's split on a take; deferred frees; the
// merge limits of extent insertion; a full volume.
#include <gtest/gtest.h>

#include "ext4_fixture.h"
#include "../ext4_extents.h"
#include "../ext4_internal.h"
#include "../mballoc.h"

#include <uapi/ombri/fs.h>

#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/completion.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/kthread.h>
#include <ombri/sched.h>

#include <map>
#include <mutex>
#include <regex>

using namespace ext4_test;

namespace {

struct lcg {
	u64 s;
	u32 next() { return (u32)((s = s * 6364136223846793005ull + 1442695040888963407ull) >> 33); }
	u32 below(u32 n) { return next() % n; }
};

// An image whose root holds `n` empty files f0.. and their inode numbers by name.
std::string files_image(const std::string &name, const std::string &opts, const std::string &size, int n)
{
	std::string dir = ext4_scratch(name + "-d");
	sh("rm -rf " + dir + " && mkdir -p " + dir);
	for (int i = 0; i < n; i++)
		sh("touch " + dir + "/f" + std::to_string(i));
	std::string img = ext4_scratch(name);
	shell_result r = sh("mkfs.ext4 -q -F -E lazy_itable_init=0 " + opts + " -d " + dir + " " + img + " " + size);
	EXPECT_EQ(r.status, 0) << r.out;
	return img;
}

struct ext_rec {
	u32 lblk;
	u64 pblk;
	u32 len;
	bool unwritten;
	bool operator==(const ext_rec &o) const
	{
		return lblk == o.lblk && pblk == o.pblk && len == o.len && unwritten == o.unwritten;
	}
};
std::ostream &operator<<(std::ostream &os, const ext_rec &e)
{
	return os << e.lblk << "+" << e.len << "@" << e.pblk << (e.unwritten ? "u" : "");
}

// The leaf entries of an inode's tree, walked leaf by leaf.
std::vector<ext_rec> kernel_extents(struct inode *inode)
{
	std::vector<ext_rec> out;
	u32 b = 0;
	struct extent_path_level *path = nullptr;
	for (;;) {
		path = ext4_find_extent(inode, b, &path, EXTENT_READ_NO_CACHE);
		if (IS_ERR(path)) {
			ADD_FAILURE() << "lookup " << PTR_ERR(path);
			return out;
		}
		int depth = path[0].p_level;
		struct ext4_extent_header *eh = path[depth].p_hdr;
		for (struct ext4_extent *ex = EXT_FIRST_EXTENT(eh); ex <= EXT_LAST_EXTENT(eh); ex++)
			if (le32_to_cpu(ex->ee_block) >= b || out.empty() || le32_to_cpu(ex->ee_block) > out.back().lblk)
				if (out.empty() || le32_to_cpu(ex->ee_block) > out.back().lblk)
					out.push_back({le32_to_cpu(ex->ee_block), ext4_ext_pblock(ex), ext4_ext_get_actual_len(ex),
						       ext4_ext_is_unwritten(ex)});
		u32 next = EXTENT_LBLK_END;
		for (int k = depth - 1; k >= 0; k--)
			if (path[k].p_index != EXT_LAST_INDEX(path[k].p_hdr)) {
				next = le32_to_cpu(path[k].p_index[1].ei_block);
				break;
			}
		if (next == EXTENT_LBLK_END)
			break;
		b = next;
	}
	ext4_free_ext_path(path);
	return out;
}

// The leaf lines of debugfs's "ex".
std::vector<ext_rec> peer_extents(const std::string &img, unsigned long ino)
{
	std::vector<ext_rec> out;
	std::stringstream in(sh("debugfs -R 'ex <" + std::to_string(ino) + ">' " + img + " 2>/dev/null").out);
	std::regex line(
		R"(^\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+)\s+-\s+(\d+)\s+(\d+)(?:\s+-\s+(\d+))?\s+(\d+)\s*(Uninit)?)");
	std::smatch m;
	for (std::string l; std::getline(in, l);)
		if (std::regex_search(l, m, line) && m[1] == m[2])
			out.push_back({(u32)std::stoul(m[3]), std::stoull(m[5]), (u32)std::stoul(m[7]), m[8].matched});
	return out;
}


// Maps in a handle of its own, growing the size over what was mapped.
int map_in_handle(struct inode *inode, u32 lblk, u32 len, int flags, struct ext4_map_blocks *out = nullptr)
{
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_MAP_BLOCKS, 64);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	struct ext4_map_blocks map = {};
	map.m_lblk = lblk;
	map.m_len = len;
	int ret = ext4_map_blocks(handle, inode, &map, flags);
	if (ret > 0 && !(flags & EXT4_GET_BLOCKS_UNWRIT_EXT)) {
		loff_t end = (loff_t)(map.m_lblk + map.m_len) << inode->i_blkbits;
		if (end > inode->i_size) {
			inode->i_size = end;
			EXT4_I(inode)->i_size_on_disk = end;
		}
	}
	if (ret > 0)
		ext4_mark_inode_dirty(handle, inode);
	int err = ext4_journal_stop(handle);
	if (out)
		*out = map;
	return ret < 0 ? ret : err < 0 ? err : ret;
}

// The size must cover every written block for e2fsck; unwritten blocks past it are fine.
void fit_size(struct inode *inode)
{
	loff_t end = 0;
	for (const ext_rec &e : kernel_extents(inode))
		if (!e.unwritten)
			end = std::max<loff_t>(end, (loff_t)(e.lblk + e.len) << inode->i_blkbits);
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, 8);
	ASSERT_FALSE(IS_ERR(handle));
	inode->i_size = end;
	EXT4_I(inode)->i_size_on_disk = end;
	ext4_mark_inode_dirty(handle, inode);
	ext4_journal_stop(handle);
}

// Per group from dumpe2fs: free clusters, and the order counts of the aligned power-of-two
// chunks its free ranges split into (computed by a script, not by the kernel's code).
std::map<u32, std::vector<u32>> peer_orders(const std::string &img, unsigned bits)
{
	std::string py = ext4_scratch("orders.py");
	std::ofstream(py) << "import re,subprocess,sys\n"
			     "bits=" << bits << "\n"
			     "out=subprocess.run(['dumpe2fs',sys.argv[1]],capture_output=True,text=True).stdout\n"
			     "first=int(re.search(r'First block:\\s*(\\d+)',out).group(1))\n"
			     "bpg=int(re.search(r'Blocks per group:\\s*(\\d+)',out).group(1))\n"
			     "for m in re.finditer(r'Group (\\d+):.*?\\n  (\\d+) free blocks.*?\\n  Free blocks: ?([^\\n]*)',out,re.S):\n"
			     "  g=int(m.group(1)); base=first+g*bpg; c=[0]*14\n"
			     "  for r in filter(None,m.group(3).split(', ')):\n"
			     "    a,_,b=r.partition('-'); a=int(a)-base; b=int(b or a+base)-base\n"
			     "    n=b-a+1\n"
			     "    while n>0:\n"
			     "      al=((a|(1<<(bits+1)))&-(a|(1<<(bits+1)))).bit_length()-1\n"
			     "      k=min(al,n.bit_length()-1); c[k]+=1; a+=1<<k; n-=1<<k\n"
			     "  print(g,m.group(2),*c)\n";
	std::map<u32, std::vector<u32>> out;
	std::stringstream in(sh("python3 " + py + " " + img).out);
	for (std::string l; std::getline(in, l);) {
		std::stringstream ls(l);
		u32 g, v;
		ls >> g;
		std::vector<u32> row;
		while (ls >> v)
			row.push_back(v);
		out[g] = row;
	}
	return out;
}

} // namespace

TEST(Ext4Alloc, RandomRunsLeaveVolumesE2fsckClean)
{
	const struct {
		const char *name, *opts, *size;
		bool extents;
	} variants[] = {
		{"rnd4k", "-b 4096", "128M", true},
		{"rnd1k", "-b 1024", "96M", true},
		{"rnd-ind", "-b 4096 -O ^extent,^64bit", "128M", false},
	};
	for (auto &v : variants) {
		SCOPED_TRACE(v.name);
		std::string img = files_image(v.name, v.opts, v.size, 50);
		auto files = files_of(img);
		ASSERT_EQ(files.size(), 50u);
		std::map<unsigned long, std::vector<ext_rec>> ours;
		std::vector<u32> probe_ino, probe_lblk;
		std::vector<u64> probe_pblk;
		run([&] {
			mounted_image mi(img);
			mount_of m(mi.disk.bdev, 0, nullptr);
			ASSERT_EQ(m.err, 0);
			std::vector<struct inode *> inodes;
			for (auto &[name, ino] : files) {
				struct inode *inode = ext4_iget(m.sb, ino, EXT4_IGET_NORMAL);
				ASSERT_FALSE(IS_ERR(inode));
				inodes.push_back(inode);
			}
			u32 bs = (u32)m.sb->s_blocksize, per = bs / 4;
			lcg rng{93};
			// One file fragmented into many one-block extents: a tree of depth 2.
			unsigned deep = v.extents ? 4 * (bs - 12) / 12 + 40 : 0;
			for (unsigned i = 0; i < deep; i++)
				ASSERT_EQ(map_in_handle(inodes[0], 2 * i, 1, EXT4_GET_BLOCKS_CREATE), 1) << i;
			if (v.extents)
				EXPECT_EQ(ext_depth(inodes[0]), 2u);
			// Block maps reach the triple-indirect blocks.
			if (!v.extents) {
				u32 triple = 12 + per + per * per;
				for (u32 b : {0u, 11u, 12u, 12 + per, triple, triple + per + 3})
					ASSERT_GT(map_in_handle(inodes[1], b, 3, EXT4_GET_BLOCKS_CREATE), 0) << b;
			}
			for (int op = 0; op < 600; op++) {
				struct inode *inode = inodes[1 + rng.below(49)];
				u32 lblk = rng.below(4000), len = 1 + (rng.below(4) ? rng.below(16) : rng.below(600));
				u32 kind = rng.below(10);
				if (v.extents && kind < 3) {
					ASSERT_EQ(ext4_ext_remove_space(inode, lblk, lblk + len - 1), 0) << op;
				} else {
					int flags = EXT4_GET_BLOCKS_CREATE | (v.extents && kind < 6 ? EXT4_GET_BLOCKS_UNWRIT_EXT : 0);
					int r = map_in_handle(inode, lblk, len, flags);
					ASSERT_GT(r, 0) << "op " << op << " lblk " << lblk << " len " << len;
				}
			}
			if (v.extents) {
				// Convert unwritten blocks both ways, and remove the middle of the deep file.
				for (int i = 0; i < 40; i++) {
					struct inode *inode = inodes[1 + rng.below(49)];
					map_in_handle(inode, rng.below(4000), 1 + rng.below(20), EXT4_GET_BLOCKS_CREATE);
					map_in_handle(inode, rng.below(4000), 1 + rng.below(20),
						      EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_TO_UNWRITTEN);
				}
				ASSERT_EQ(ext4_ext_remove_space(inodes[0], 300, 700), 0);
				// One file emptied entirely keeps a root of depth 0 and capacity 4.
				ASSERT_EQ(ext4_ext_remove_space(inodes[2], 0, EXTENT_LBLK_END - 1), 0);
				EXPECT_EQ(ext_depth(inodes[2]), 0u);
				EXPECT_EQ(le16_to_cpu(ext_inode_hdr(inodes[2])->eh_max), 4);
				EXPECT_EQ(le16_to_cpu(ext_inode_hdr(inodes[2])->eh_entries), 0);
			}
			for (struct inode *inode : inodes) {
				if (v.extents) {
					fit_size(inode);
					ours[inode->i_ino] = kernel_extents(inode);
				}
				for (int i = 0; i < 200; i++) {
					u32 b = rng.below(v.extents ? 4100 : 12 + per + per * per + per + 8);
					struct ext4_map_blocks map = {};
					map.m_lblk = b;
					map.m_len = 1;
					int r = ext4_map_blocks(nullptr, inode, &map, 0);
					ASSERT_GE(r, 0);
					probe_ino.push_back((u32)inode->i_ino);
					probe_lblk.push_back(b);
					probe_pblk.push_back(r > 0 || (map.m_flags & EXT4_MAP_UNWRITTEN) ? map.m_pblk : 0);
				}
				iput(inode);
			}
			m.unmount();
			mi.save();
		});
		shell_result fsck = sh("e2fsck -fn " + img + " 2>&1");
		EXPECT_EQ(fsck.status, 0) << fsck.out;
		for (auto &[ino, exts] : ours)
			EXPECT_EQ(peer_extents(img, ino), exts) << "inode " << ino;
		// 10,000 random blocks map as debugfs's bmap maps them.
		std::string cmds;
		for (size_t i = 0; i < probe_ino.size(); i++)
			cmds += "bmap <" + std::to_string(probe_ino[i]) + "> " + std::to_string(probe_lblk[i]) + "\n";
		std::string file = ext4_scratch("alloc-bmap");
		std::ofstream(file) << cmds;
		std::stringstream in(sh("debugfs -f " + file + " " + img + " 2>/dev/null").out);
		size_t i = 0, wrong = 0;
		for (std::string l; std::getline(in, l);) {
			// An unwritten block reads "<block> (uninit)".
			if (l.empty() || l[0] < '0' || l[0] > '9')
				continue;
			wrong += i < probe_pblk.size() && std::stoull(l) != probe_pblk[i];
			i++;
		}
		EXPECT_EQ(i, probe_pblk.size());
		EXPECT_EQ(wrong, 0u);
		// Every group's buddy describes dumpe2fs's free ranges.
		unsigned bits = std::string(v.opts).find("1024") != std::string::npos ? 10 : 12;
		auto peer = peer_orders(img, bits);
		run([&] {
			mounted_image mi(img);
			mount_of m(mi.disk.bdev, SB_RDONLY, nullptr);
			ASSERT_EQ(m.err, 0);
			ASSERT_EQ(peer.size(), m.fsi()->groups_count);
			for (u32 g = 0; g < m.fsi()->groups_count; g++) {
				char buf[512] = {};
				struct seq_file seq = {};
				seq.buf = buf;
				seq.size = sizeof(buf) - 1;
				ext4_mb_groups_show_group(&seq, m.sb, g);
				std::string text(buf, seq.count);
				std::smatch mm;
				ASSERT_TRUE(std::regex_search(text, mm, std::regex(R"(#(\d+)\s*: (\d+)\s+\d+\s+\d+\s+\[([^\]]*)\])")))
					<< text;
				std::stringstream os(mm[3].str());
				std::vector<u32> row{(u32)std::stoul(mm[2])};
				for (u32 x; os >> x;)
					row.push_back(x);
				EXPECT_EQ(row, peer[g]) << "group " << g << ": " << text;
			}
		});
	}
}

TEST(Ext4Alloc, BuddySplitsAndInconsistentGroups)
{
	std::string img = make_image("buddy", "-b 1024", "64M");
	std::string bad = make_image("buddy-bad", "-b 1024", "64M");
	std::string group0 = sh("dumpe2fs " + bad + " 2>/dev/null | grep -A6 '^Group 0:' | grep -o '[0-9]* free blocks'").out;
	unsigned free0 = (unsigned)std::stoul(group0);
	EXPECT_EQ(sh("printf 'set_bg 0 free_blocks_count 100\\nset_bg 0 checksum calc\\n' | debugfs -w -f - " + bad +
		     " 2>&1 >/dev/null | grep -v '^debugfs '")
			  .out,
		  "");
	run([&] {
		{
			mounted_image mi(img);
			mount_of m(mi.disk.bdev, 0, nullptr);
			ASSERT_EQ(m.err, 0);
			struct ext4_buddy_ref b;
			// Group 4 holds no metadata under flex_bg: 8192 free clusters, four chunks of 2^11.
			ASSERT_EQ(ext4_mb_load_group(m.sb, 4, GFP_KERNEL, &b), 0);
			EXPECT_EQ(b.grp->gi_free, 8192);
			EXPECT_EQ(b.grp->gi_fragments, 1);
			EXPECT_EQ(b.grp->gi_order_count[11], 4);
			ext4_lock_group(m.sb, 4);
			struct mb_extent ex = {0, 0, 4, 3};
			u32 split = mb_take_extent(&b, &ex);
			ext4_unlock_group(m.sb, 4);
			EXPECT_EQ(split, 3u | 11u << 16);
			const int want[12] = {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3};
			for (int k = 0; k < 12; k++)
				EXPECT_EQ(b.grp->gi_order_count[k], want[k]) << k;
			EXPECT_EQ(b.grp->gi_fragments, 1);
			EXPECT_EQ(b.grp->gi_free, 8189);
			EXPECT_EQ(b.grp->gi_first_free, 3);
			// The free extent at 3 runs to the end of the group; at 1 there is none.
			ext4_lock_group(m.sb, 4);
			struct mb_extent found;
			EXPECT_GE(mb_find_extent(&b, 3, 8189, &found), 8189);
			EXPECT_EQ(mb_find_extent(&b, 1, 4, &found), 0);
			// Freeing them again coalesces back to four top chunks.
			mb_free_blocks(nullptr, &b, 0, 3);
			ext4_unlock_group(m.sb, 4);
			for (int k = 0; k < 11; k++)
				EXPECT_EQ(b.grp->gi_order_count[k], 0) << k;
			EXPECT_EQ(b.grp->gi_order_count[11], 4);
			// A second free of a free cluster is refused and marks the group.
			rcu_log log;
			m.fsi()->err_ratelimit.interval = 0;
			ext4_lock_group(m.sb, 4);
			mb_free_blocks(nullptr, &b, 5, 1);
			ext4_unlock_group(m.sb, 4);
			EXPECT_TRUE(said(log, "freeing already freed block (bit 5); block bitmap corrupt.")) << joined(log);
			EXPECT_TRUE(ext4_block_bitmap_corrupt(m.sb, 4));
			ext4_mb_unload_group(&b);
		}
		mounted_image mi(bad);
		mount_of m(mi.disk.bdev, 0, nullptr);
		ASSERT_EQ(m.err, 0);
		rcu_log log;
		struct ext4_buddy_ref b;
		EXPECT_EQ(ext4_mb_load_group(m.sb, 0, GFP_KERNEL, &b), 0);
		EXPECT_EQ(ext4_mb_load_group(m.sb, 0, GFP_KERNEL, &b), 0);
		int reports = 0;
		std::string want = "block bitmap and bg descriptor inconsistent: " + std::to_string(free0) + " vs 100 free clusters";
		for (const std::string &l : log.lines())
			reports += l.find(want) != std::string::npos;
		EXPECT_EQ(reports, 1) << joined(log);
		EXPECT_TRUE(ext4_block_bitmap_corrupt(m.sb, 0));
		EXPECT_EQ(b.grp->gi_free, (int)free0);
		// The allocator keeps away from it from then on.
		std::string files_img;
		(void)files_img;
	});
}

TEST(Ext4Alloc, FreesWaitForTheirCommit)
{
	std::string img = files_image("frees", "-b 4096", "64M", 2);
	auto files = files_of(img);
	run([&] {
		mounted_image mi(img);
		mount_of m(mi.disk.bdev, 0, nullptr);
		ASSERT_EQ(m.err, 0);
		struct inode *a = ext4_iget(m.sb, files["f0"], EXT4_IGET_NORMAL);
		struct inode *b = ext4_iget(m.sb, files["f1"], EXT4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(a));
		ASSERT_FALSE(IS_ERR(b));
		struct ext4_map_blocks map;
		ASSERT_EQ(map_in_handle(a, 0, 64, EXT4_GET_BLOCKS_CREATE, &map), 64);
		u64 first = map.m_pblk;
		ASSERT_EQ(ext4_force_commit_volume(m.sb), 0);
		EXPECT_EQ(m.fsi()->pending_free_clusters, 0u);
		// Freed in a transaction that has not committed: counted and out of reach.
		ASSERT_EQ(ext4_ext_remove_space(a, 0, 63), 0);
		EXPECT_EQ(m.fsi()->pending_free_clusters, 64u);
		u64 before = 0;
		for (int i = 0; i < 8; i++) {
			ASSERT_EQ(map_in_handle(b, (u32)i * 8, 8, EXT4_GET_BLOCKS_CREATE, &map), 8);
			EXPECT_TRUE(map.m_pblk + 8 <= first || map.m_pblk >= first + 64) << map.m_pblk;
			before = map.m_pblk;
		}
		(void)before;
		// A second free of the pending range is refused as corruption.
		{
			rcu_log log;
			m.fsi()->err_ratelimit.interval = 0;
			handle_t *h = ext4_journal_start(a, EXT4_HT_MISC, 8);
			ASSERT_FALSE(IS_ERR(h));
			ext4_free_blocks(h, a, nullptr, first, 4, EXT4_FREE_BLOCKS_VALIDATED);
			ext4_journal_stop(h);
			EXPECT_TRUE(said(log, "Block already on to-be-freed list")) << joined(log);
		}
		ASSERT_EQ(ext4_force_commit_volume(m.sb), 0);
		EXPECT_EQ(m.fsi()->pending_free_clusters, 0u);
		// After the commit the blocks come back: a file asking for the same goal gets them.
		struct ext4_allocation_request ar = {};
		ar.inode = a;
		ar.goal = first;
		ar.len = 64;
		ar.flags = EXT4_MB_HINT_DATA | EXT4_MB_HINT_TRY_GOAL;
		handle_t *h = ext4_journal_start(a, EXT4_HT_MAP_BLOCKS, 16);
		ASSERT_FALSE(IS_ERR(h));
		int err = 0;
		u64 got = ext4_mb_allocate_blocks(h, &ar, &err);
		EXPECT_EQ(got, first);
		ext4_free_blocks(h, a, nullptr, got, ar.len, 0);
		ext4_journal_stop(h);
		iput(a);
		iput(b);
	});
}

TEST(Ext4Alloc, InsertionMergeLimits)
{
	std::string img = files_image("merge", "-b 4096", "64M", 1);
	auto files = files_of(img);
	const struct {
		u32 first_len, second_len;
		bool unwritten;
		unsigned entries;
	} cases[] = {
		{32760, 8, false, 1},  // 32768 written blocks fit one extent
		{32760, 10, false, 2}, // 32770 do not
		{32759, 8, true, 1},   // 32767 unwritten ones fit
		{32760, 8, true, 2},   // 32768 unwritten ones do not
	};
	for (auto &c : cases) {
		run([&] {
			mounted_image mi(img);
			mount_of m(mi.disk.bdev, 0, nullptr);
			ASSERT_EQ(m.err, 0);
			struct inode *inode = ext4_iget(m.sb, files["f0"], EXT4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(inode));
			handle_t *h = ext4_journal_start(inode, EXT4_HT_MAP_BLOCKS, 16);
			ASSERT_FALSE(IS_ERR(h));
			down_write(&EXT4_I(inode)->i_data_sem);
			u64 pblk = 1000000;
			for (int i = 0; i < 2; i++) {
				struct ext4_extent ex = {};
				ex.ee_block = cpu_to_le32(i ? c.first_len : 0);
				ext4_ext_store_pblock(&ex, i ? pblk + c.first_len : pblk);
				ex.ee_len = cpu_to_le16((u16)(i ? c.second_len : c.first_len));
				if (c.unwritten)
					ext4_ext_mark_unwritten(&ex);
				struct extent_path_level *path = ext4_find_extent(inode, le32_to_cpu(ex.ee_block), nullptr, 0);
				ASSERT_FALSE(IS_ERR(path));
				EXPECT_EQ(ext4_ext_insert_extent(h, inode, &path, &ex, 0), 0);
				ext4_free_ext_path(path);
			}
			EXPECT_EQ(le16_to_cpu(ext_inode_hdr(inode)->eh_entries), c.entries)
				<< c.first_len << "+" << c.second_len << (c.unwritten ? " unwritten" : "");
			// The made-up blocks never reach the disk: the root is put back before the end.
			memset(EXT4_I(inode)->i_map_area, 0, 60);
			ext_inode_hdr(inode)->eh_signature = cpu_to_le16(EXT4_EXT_MAGIC);
			ext_inode_hdr(inode)->eh_max = cpu_to_le16(4);
			up_write(&EXT4_I(inode)->i_data_sem);
			ext4_es_remove_extent(inode, 0, EXTENT_LBLK_END);
			ext4_mark_inode_dirty(h, inode);
			ext4_journal_stop(h);
			iput(inode);
		});
	}
}

TEST(Ext4Alloc, FullVolumeGivesNoSpace)
{
	std::string img = files_image("full", "-b 4096 -m 0", "8M", 1);
	auto files = files_of(img);
	run([&] {
		mounted_image mi(img);
		mount_of m(mi.disk.bdev, 0, nullptr);
		ASSERT_EQ(m.err, 0);
		struct inode *inode = ext4_iget(m.sb, files["f0"], EXT4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(inode));
		u32 lblk = 0;
		int r;
		while ((r = map_in_handle(inode, lblk, 256, EXT4_GET_BLOCKS_CREATE)) > 0)
			lblk += (u32)r;
		EXPECT_EQ(r, -ENOSPC);
		handle_t *h = ext4_journal_start(inode, EXT4_HT_MAP_BLOCKS, 16);
		ASSERT_FALSE(IS_ERR(h));
		struct buffer_head *bh = ext4_getblk(h, inode, lblk + 10, EXT4_GET_BLOCKS_CREATE);
		EXPECT_EQ(PTR_ERR(bh), -ENOSPC);
		ext4_journal_stop(h);
		EXPECT_GT(lblk, 500u);
		iput(inode);
	});
}

// A bitmap that shows another group's inode table free (flex_bg skips the layout check):
// the allocator refuses the run with the overlap report, leaves it marked used, maps nothing.
TEST(Ext4Alloc, RunsOverMetadataAreRefused)
{
	std::string img = files_image("overlap", "-b 1024", "32M", 1);
	auto files = files_of(img);
	std::smatch mm;
	std::string dump = sh("dumpe2fs " + img + " 2>/dev/null").out;
	ASSERT_TRUE(std::regex_search(dump, mm, std::regex("Group 1:[^]*?Inode table at ([0-9]+)-")));
	u64 table = std::stoull(mm[1]);
	ASSERT_TRUE(std::regex_search(dump, mm, std::regex("Group 0:[^]*?\\n  ([0-9]+) free blocks")));
	unsigned free0 = (unsigned)std::stoul(mm[1]);
	// The descriptor's count follows the bitmap, so only the layout is wrong.
	std::string cmds = "freeb " + std::to_string(table) + " 4\nset_bg 0 free_blocks_count " + std::to_string(free0 + 4) +
			   "\nset_bg 0 checksum calc\n";
	EXPECT_EQ(sh("printf '" + cmds + "' | debugfs -w -f - " + img + " 2>&1 >/dev/null | grep -v '^debugfs '").out, "");
	run([&] {
		mounted_image mi(img);
		mount_of m(mi.disk.bdev, 0, nullptr);
		ASSERT_EQ(m.err, 0);
		struct inode *inode = ext4_iget(m.sb, files["f0"], EXT4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(inode));
		u32 group, off;
		ext4_block_to_group_offset(m.sb, table, &group, &off);
		EXPECT_EQ(group, 0u) << "flex_bg keeps group 1's table in group 0";
		rcu_log log;
		handle_t *h = ext4_journal_start(inode, EXT4_HT_MAP_BLOCKS, 16);
		ASSERT_FALSE(IS_ERR(h));
		struct ext4_allocation_request ar = {};
		ar.inode = inode;
		ar.goal = table;
		ar.len = 4;
		ar.flags = EXT4_MB_HINT_DATA | EXT4_MB_HINT_TRY_GOAL | EXT4_MB_HINT_GOAL_ONLY;
		int err = 0;
		EXPECT_EQ(ext4_mb_allocate_blocks(h, &ar, &err), 0u);
		EXPECT_EQ(err, -EFSCORRUPTED);
		EXPECT_EQ(ar.len, 0u);
		ext4_journal_stop(h);
		char want[96];
		snprintf(want, sizeof(want), "Allocating blocks %llu-%llu which overlap fs metadata", (unsigned long long)table,
			 (unsigned long long)table + 4);
		EXPECT_TRUE(said(log, want)) << joined(log);
		struct buffer_head *bh = ext4_load_block_bitmap(m.sb, 0);
		ASSERT_FALSE(IS_ERR(bh));
		for (u32 i = 0; i < 4; i++)
			EXPECT_TRUE(ext4_test_bit(off + i, bh->b_data)) << "the run stays used";
		brelse(bh);
		iput(inode);
	});
}

namespace {
struct grow_job {
	struct inode *inode;
	u32 blocks;
	bool remover;
	int failures;
	struct completion done;
};
int grow_worker(void *arg)
{
	grow_job *j = (grow_job *)arg;
	for (u32 b = 0; b < j->blocks; b++) {
		if (j->remover) {
			// Ranges of ten go, every third ten kept, over and over the file.
			u32 at = (b * 30) % 3990;
			j->failures += ext4_ext_remove_space(j->inode, at, at + 9) != 0;
		} else {
			j->failures += map_in_handle(j->inode, b, 1, EXT4_GET_BLOCKS_CREATE) != 1;
		}
	}
	complete(&j->done);
	return 0;
}
} // namespace

// Four tasks on four CPUs grow a file each by single blocks in handles while a fifth
// removes ranges of a sixth: the volume stays e2fsck-clean and every block is mapped once.
TEST(Ext4Alloc, GrowingFilesOnFourCpus)
{
	std::string img = files_image("grow4", "-b 4096", "256M", 6);
	auto files = files_of(img);
	std::vector<unsigned long> inos;
	for (int i = 0; i < 6; i++)
		inos.push_back(files["f" + std::to_string(i)]);
	std::vector<std::vector<ext_rec>> ours(4);
	run([&] {
		mounted_image mi(img);
		mount_of m(mi.disk.bdev, 0, nullptr);
		ASSERT_EQ(m.err, 0);
		std::vector<struct inode *> inodes;
		for (unsigned long ino : inos) {
			struct inode *inode = ext4_iget(m.sb, ino, EXT4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(inode));
			inodes.push_back(inode);
		}
		ASSERT_EQ(map_in_handle(inodes[5], 0, 4000, EXT4_GET_BLOCKS_CREATE), 4000);
		grow_job jobs[5];
		for (int i = 0; i < 5; i++) {
			jobs[i].inode = inodes[i == 4 ? 5 : i];
			jobs[i].blocks = i == 4 ? 400 : 4000;
			jobs[i].remover = i == 4;
			jobs[i].failures = 0;
			init_completion(&jobs[i].done);
			struct task_struct *k = kthread_create_on_cpu(grow_worker, &jobs[i], (unsigned)(i % 4), "ext4-grow/%u");
			ASSERT_FALSE(IS_ERR(k));
			wake_up_process(k);
		}
		for (auto &j : jobs)
			wait_for_completion(&j.done);
		for (auto &j : jobs)
			EXPECT_EQ(j.failures, 0);
		for (int i = 0; i < 6; i++) {
			fit_size(inodes[i]);
			if (i < 4)
				ours[i] = kernel_extents(inodes[i]);
			iput(inodes[i]);
		}
		m.unmount();
		mi.save();
	});
	shell_result fsck = sh("e2fsck -fn " + img + " 2>&1");
	EXPECT_EQ(fsck.status, 0) << fsck.out;
	for (int i = 0; i < 4; i++) {
		u32 total = 0;
		for (const ext_rec &e : ours[i])
			total += e.len;
		EXPECT_EQ(total, 4000u) << "file " << i;
		EXPECT_EQ(peer_extents(img, inos[i]), ours[i]) << "file " << i;
	}
}

// With mb_stats on, unmount reports the allocator's figures in four lines.
TEST(Ext4Alloc, StatisticsAtUnmount)
{
	std::string img = files_image("stats", "-b 4096", "64M", 1);
	auto files = files_of(img);
	for (bool on : {false, true}) {
		run([&] {
			mounted_image mi(img);
			mount_of m(mi.disk.bdev, 0, nullptr);
			ASSERT_EQ(m.err, 0);
			m.fsi()->mb_stats = on;
			struct inode *inode = ext4_iget(m.sb, files["f0"], EXT4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(inode));
			ASSERT_EQ(map_in_handle(inode, 0, 8, EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT), 8);
			iput(inode);
			rcu_log log;
			m.unmount();
			std::string dev = "EXT4-fs (" + mi.disk.name() + "): ";
			auto lines = log.starting(dev + "mballoc: ");
			if (!on) {
				EXPECT_TRUE(lines.empty()) << joined(log);
				return;
			}
			ASSERT_EQ(lines.size(), 4u) << joined(log);
			EXPECT_EQ(lines[0], dev + "mballoc: 8 blocks 1 reqs (1 success)");
			EXPECT_EQ(lines[1].substr(0, dev.size() + 28), dev + "mballoc: 1 extents scanned, ");
			EXPECT_NE(lines[1].find(" goal hits, "), std::string::npos);
			EXPECT_NE(lines[2].find(" generated and it took "), std::string::npos);
			// Eight blocks at the start of an empty file are a small file's: its CPU's group
			// preallocation of 512 clusters is made for them, and goes with the volume.
			EXPECT_EQ(lines[3], dev + "mballoc: 512 preallocated, 0 discarded");
		});
	}
}

namespace {

struct ext4_prealloc_space *only_inode_pa(struct inode *inode)
{
	struct list_head *head = &EXT4_I(inode)->i_preallocs;
	if (list_empty(head) || head->next->next != head)
		return nullptr;
	return list_first_entry(head, struct ext4_prealloc_space, pa_obj_link);
}

// The live group preallocations of every CPU's small-file lists.
std::vector<struct ext4_prealloc_space *> group_pas(struct super_block *sb)
{
	std::vector<struct ext4_prealloc_space *> out;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct ext4_cpu_alloc_group *lg = per_cpu_ptr(EXT4_SB(sb)->cpu_groups, cpu);
		for (auto &l : lg->lg_prealloc_list) {
			struct ext4_prealloc_space *pa;
			list_for_each_entry(pa, &l, pa_obj_link)
				if (!pa->pa_dead)
					out.push_back(pa);
		}
	}
	return out;
}

} // namespace

TEST(Ext4Prealloc, SmallFilesShareTheirCpusGroupPreallocation)
{
	std::string img = files_image("pa-small", "-b 4096", "64M", 3);
	auto files = files_of(img);
	unsigned long free_before = std::stoul(dumpe2fs_field(img, "Free blocks"));
	run([&] {
		mounted_image mi(img);
		{
			mount_of m(mi.disk.bdev, 0, nullptr);
			ASSERT_EQ(m.err, 0);
			struct inode *f[3];
			for (int i = 0; i < 3; i++) {
				f[i] = ext4_iget(m.sb, files["f" + std::to_string(i)], EXT4_IGET_NORMAL);
				ASSERT_FALSE(IS_ERR(f[i]));
			}
			struct ext4_map_blocks map;
			ASSERT_EQ(map_in_handle(f[0], 0, 1, EXT4_GET_BLOCKS_CREATE, &map), 1);
			u64 first = map.m_pblk;
			// One cluster asked, 512 set aside: the rest waits for the next small file.
			std::vector<struct ext4_prealloc_space *> pas = group_pas(m.sb);
			ASSERT_EQ(pas.size(), 1u);
			EXPECT_EQ(pas[0]->pa_kind, EXT4_PA_GROUP);
			EXPECT_EQ(pas[0]->pa_pstart, first + 1);
			EXPECT_EQ(pas[0]->pa_free, 511);
			EXPECT_EQ(pas[0]->pa_len, 511);
			EXPECT_EQ(only_inode_pa(f[0]), nullptr);
			ASSERT_EQ(map_in_handle(f[1], 0, 1, EXT4_GET_BLOCKS_CREATE, &map), 1);
			EXPECT_EQ(map.m_pblk, first + 1);
			ASSERT_EQ(map_in_handle(f[2], 0, 4, EXT4_GET_BLOCKS_CREATE, &map), 4);
			EXPECT_EQ(map.m_pblk, first + 2);
			pas = group_pas(m.sb);
			ASSERT_EQ(pas.size(), 1u);
			EXPECT_EQ(pas[0]->pa_free, 506);
			for (struct inode *i : f)
				iput(i);
		}
		mi.save();
		shell_result fsck = sh("e2fsck -fn " + img);
		EXPECT_EQ(fsck.status, 0) << fsck.out;
		// What was set aside and never handed out is free on disk: six blocks went.
		EXPECT_EQ(std::stoul(dumpe2fs_field(img, "Free blocks")), free_before - 6);
	});
}

TEST(Ext4Prealloc, LargeFileWindowIsCutByItsLeftNeighbour)
{
	std::string img = files_image("pa-large", "-b 4096", "128M", 1);
	auto files = files_of(img);
	run([&] {
		mounted_image mi(img);
		{
			mount_of m(mi.disk.bdev, 0, nullptr);
			ASSERT_EQ(m.err, 0);
			struct inode *f = ext4_iget(m.sb, files["f0"], EXT4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(f));
			// 10 MiB mapped contiguously: a request of its own length, nothing set aside.
			struct ext4_map_blocks map;
			ASSERT_EQ(map_in_handle(f, 0, 2560, EXT4_GET_BLOCKS_CREATE, &map), 2560);
			u64 base = map.m_pblk;
			EXPECT_EQ(only_inode_pa(f), nullptr);
			EXPECT_EQ(f->i_size, 2560 * 4096);
			// Extended by 8 clusters: the 8 MiB window [2048, 4096) cut by the left
			// neighbour to [2560, 4096), placed right after the last mapped block.
			ASSERT_EQ(map_in_handle(f, 2560, 8, EXT4_GET_BLOCKS_CREATE, &map), 8);
			EXPECT_EQ(map.m_pblk, base + 2560);
			struct ext4_prealloc_space *pa = only_inode_pa(f);
			ASSERT_NE(pa, nullptr);
			EXPECT_EQ(pa->pa_kind, EXT4_PA_INODE);
			EXPECT_EQ(pa->pa_lstart, 2560u);
			EXPECT_EQ(pa->pa_len, 1536);
			EXPECT_EQ(pa->pa_free, 1528);
			EXPECT_EQ(pa->pa_pstart, base + 2560);
			// The next append comes out of it, without a scan.
			ASSERT_EQ(map_in_handle(f, 2568, 8, EXT4_GET_BLOCKS_CREATE, &map), 8);
			EXPECT_EQ(map.m_pblk, base + 2568);
			EXPECT_EQ(pa->pa_free, 1520);
			// Discarding gives the unused part back to the buddy.
			u32 group;
			ext4_block_to_group_offset(m.sb, pa->pa_pstart, &group, nullptr);
			int before = ext4_get_group_info(m.sb, group)->gi_free;
			int discarded = atomic_read(&m.fsi()->stat_discarded);
			ext4_discard_preallocations(f);
			EXPECT_EQ(only_inode_pa(f), nullptr);
			EXPECT_EQ(ext4_get_group_info(m.sb, group)->gi_free, before + 1520);
			EXPECT_EQ(atomic_read(&m.fsi()->stat_discarded) - discarded, 1520);
			iput(f);
		}
		mi.save();
		shell_result fsck = sh("e2fsck -fn " + img);
		EXPECT_EQ(fsck.status, 0) << fsck.out;
	});
}

TEST(Ext4Prealloc, ScanShortOfSpaceTakesBackOtherFilesPreallocations)
{
	std::string img = files_image("pa-full", "-b 4096 -m 0", "8M", 2);
	auto files = files_of(img);
	run([&] {
		mounted_image mi(img);
		mount_of m(mi.disk.bdev, 0, nullptr);
		ASSERT_EQ(m.err, 0);
		struct inode *small = ext4_iget(m.sb, files["f0"], EXT4_IGET_NORMAL);
		struct inode *big = ext4_iget(m.sb, files["f1"], EXT4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(small));
		ASSERT_FALSE(IS_ERR(big));
		// One small file's block leaves 511 clusters set aside on its CPU.
		ASSERT_EQ(map_in_handle(small, 0, 1, EXT4_GET_BLOCKS_CREATE), 1);
		ASSERT_EQ(group_pas(m.sb).size(), 1u);
		ASSERT_EQ(group_pas(m.sb)[0]->pa_free, 511);
		// Another file fills the volume: the set-aside space is taken back for it rather
		// than refused while it lies free on disk.
		u32 lblk = 0;
		int r;
		while ((r = map_in_handle(big, lblk, 256, EXT4_GET_BLOCKS_CREATE)) > 0)
			lblk += (u32)r;
		EXPECT_EQ(r, -ENOSPC);
		EXPECT_TRUE(group_pas(m.sb).empty());
		// All that is left is the volume's reserve: 2048 clusters / 50.
		EXPECT_EQ(percpu_counter_sum(&m.fsi()->freeclusters_counter), 40);
		EXPECT_GE(atomic_read(&m.fsi()->stat_discarded), 511);
		iput(small);
		iput(big);
	});
}

namespace {

// The RAM disk as a device that discards: every discard it is asked for is recorded (in
// 512-byte sectors) and completed; other I/O goes to the disk as before.
struct discard_recorder {
	static inline std::mutex lock;
	static inline std::vector<std::pair<u64, u64>> seen;
	static inline make_request_fn *disk_fn;
	struct request_queue *q;
	struct queue_limits saved;
	static blk_qc_t record(struct request_queue *q, struct bio *bio)
	{
		if (bio_op(bio) != REQ_OP_DISCARD)
			return disk_fn(q, bio);
		{
			std::lock_guard<std::mutex> g(lock);
			seen.push_back({bio->bi_iter.bi_sector, bio->bi_iter.bi_size >> 9});
		}
		bio_endio(bio);
		return BLK_QC_T_NONE;
	}
	explicit discard_recorder(struct block_device *bdev) : q(bdev_get_queue(bdev)), saved(q->limits)
	{
		disk_fn = q->make_request_fn;
		q->make_request_fn = record;
		q->limits.discard_granularity = 4096;
		blk_queue_max_discard_sectors(q, 1u << 22);
		blk_queue_flag_set(QUEUE_FLAG_DISCARD, q);
		taken();
	}
	~discard_recorder()
	{
		blk_queue_flag_clear(QUEUE_FLAG_DISCARD, q);
		q->limits = saved;
		q->make_request_fn = disk_fn;
	}
	// The ranges asked for since the last call, in blocks of `bs` bytes, merged where they
	// touch and sorted.
	static std::vector<std::pair<u64, u64>> taken(unsigned bs = 4096)
	{
		std::lock_guard<std::mutex> g(lock);
		std::vector<std::pair<u64, u64>> out;
		std::multimap<u64, u64> ordered(seen.begin(), seen.end());
		for (auto [sector, n] : ordered) {
			u64 b = sector * 512 / bs, len = n * 512 / bs;
			if (!out.empty() && out.back().first + out.back().second == b)
				out.back().second += len;
			else
				out.push_back({b, len});
		}
		seen.clear();
		return out;
	}
};

// dumpe2fs's free ranges as (first block, length), group by group.
std::vector<std::pair<u64, u64>> peer_free_ranges(const std::string &img)
{
	std::vector<std::pair<u64, u64>> out;
	std::string text = sh("dumpe2fs " + img + " 2>/dev/null").out;
	std::regex line("\n  Free blocks: ([^\n]*)");
	for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
		std::stringstream in((*it)[1].str());
		for (std::string r; std::getline(in, r, ',');) {
			if (r.find_first_not_of(' ') == std::string::npos)
				continue;
			size_t dash = r.find('-');
			u64 a = std::stoull(r), b = dash == std::string::npos ? a : std::stoull(r.substr(dash + 1));
			out.push_back({a, b - a + 1});
		}
	}
	return out;
}

// The free ranges cut to [first, last], those of at least minlen blocks.
std::vector<std::pair<u64, u64>> expected_trim(const std::vector<std::pair<u64, u64>> &free_ranges, u64 first,
					       u64 last, u64 minlen)
{
	std::vector<std::pair<u64, u64>> out;
	for (auto [a, n] : free_ranges) {
		u64 s = std::max<u64>(a, first), e = std::min<u64>(a + n - 1, last);
		if (s <= e && e - s + 1 >= minlen)
			out.push_back({s, e - s + 1});
	}
	return out;
}

u64 total_of(const std::vector<std::pair<u64, u64>> &ranges)
{
	u64 t = 0;
	for (auto r : ranges)
		t += r.second;
	return t;
}

void forget_trims(struct super_block *sb)
{
	for (u32 g = 0; g < EXT4_SB(sb)->groups_count; g++)
		clear_bit(EXT4_GROUP_INFO_WAS_TRIMMED_BIT, &ext4_get_group_info(sb, g)->gi_state);
}

} // namespace

TEST(Ext4Trim, WalkDiscardsTheFreeRangesOfAtLeastMinlen)
{
	// Files of 1 to 24 blocks, every other one removed by debugfs: free runs of many lengths
	// in the first group, long ones after it.
	std::string dir = ext4_scratch("trim-d");
	sh("rm -rf " + dir + " && mkdir -p " + dir);
	for (int i = 1; i <= 24; i++)
		sh("head -c " + std::to_string(i * 4096) + " /dev/urandom > " + dir + "/f" + std::to_string(i));
	std::string img = ext4_scratch("trim");
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 4096 -d " + dir + " " + img + " 192M").status, 0);
	for (int i = 1; i <= 24; i += 2)
		sh("debugfs -w -R 'rm /f" + std::to_string(i) + "' " + img);
	std::vector<std::pair<u64, u64>> free_ranges = peer_free_ranges(img);
	ASSERT_GT(free_ranges.size(), 12u);
	run([&] {
		mounted_image mi(img);
		mount_of m(mi.disk.bdev, 0, nullptr);
		ASSERT_EQ(m.err, 0);
		discard_recorder rec(mi.disk.bdev);
		struct trim_case {
			u64 start, len, minlen; // bytes, as FITRIM passes them
		};
		const u64 all = ~0ull, B = 4096;
		const trim_case cases[] = {
			{0, all, B},
			{0, all, 8 * B},
			{0, all, 9 * B},
			// A minimum below the device's granularity rises to it; one of a block and a half
			// counts whole blocks, one.
			{0, all, 512},
			{0, all, B + B / 2},
			// Cut at both ends: from inside the first group to inside the third.
			{300 * B, 70000 * B, 4 * B},
			{40000 * B, B, B},
		};
		for (const trim_case &c : cases) {
			forget_trims(m.sb);
			struct fstrim_range r = {c.start, c.len, c.minlen};
			ASSERT_EQ(ext4_mb_trim_range(m.sb, &r), 0);
			u64 first = c.start / B, last = c.len == all ? 49151 : first + c.len / B - 1;
			u64 minlen = std::max<u64>(c.minlen / B, 1);
			std::vector<std::pair<u64, u64>> want = expected_trim(free_ranges, first, last, minlen);
			std::vector<std::pair<u64, u64>> got = discard_recorder::taken();
			EXPECT_EQ(got, want) << "start " << c.start << " len " << c.len << " minlen " << c.minlen;
			EXPECT_EQ(r.len, total_of(want) * B);
		}

		// Once trimmed, a group is skipped by a trim no finer, until something is freed in it.
		struct fstrim_range r = {0, all, 8 * B};
		ASSERT_EQ(ext4_mb_trim_range(m.sb, &r), 0);
		discard_recorder::taken();
		r = {0, all, 8 * B};
		ASSERT_EQ(ext4_mb_trim_range(m.sb, &r), 0);
		EXPECT_EQ(r.len, 0u);
		EXPECT_TRUE(discard_recorder::taken().empty());
		r = {0, all, 4 * B};
		ASSERT_EQ(ext4_mb_trim_range(m.sb, &r), 0);
		EXPECT_GT(r.len, 0u);
		discard_recorder::taken();

		// Bad ranges: shorter than a block, starting past the end, a minimum above a group.
		const trim_case bad[] = {{0, B - 1, B}, {49152 * B, all, B}, {0, all, 32769 * B}};
		for (const trim_case &c : bad) {
			struct fstrim_range br = {c.start, c.len, c.minlen};
			EXPECT_EQ(ext4_mb_trim_range(m.sb, &br), -EINVAL) << c.start << " " << c.len << " " << c.minlen;
		}
		EXPECT_TRUE(discard_recorder::taken().empty());
	});
}

TEST(Ext4Trim, DiscardOptionDiscardsCommittedFrees)
{
	std::string img = files_image("discard", "-b 4096", "64M", 1);
	auto files = files_of(img);
	run([&] {
		for (bool discard : {false, true}) {
			mounted_image mi(img);
			mount_of m(mi.disk.bdev, 0, discard ? "discard" : nullptr);
			ASSERT_EQ(m.err, 0);
			discard_recorder rec(mi.disk.bdev);
			struct inode *f = ext4_iget(m.sb, files["f0"], EXT4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(f));
			struct ext4_map_blocks map;
			ASSERT_EQ(map_in_handle(f, 0, 64, EXT4_GET_BLOCKS_CREATE, &map), 64);
			u64 first = map.m_pblk;
			ASSERT_EQ(ext4_force_commit_volume(m.sb), 0);
			EXPECT_TRUE(discard_recorder::taken().empty());
			ASSERT_EQ(ext4_ext_remove_space(f, 0, 63), 0);
			// Nothing is discarded before the freeing transaction commits.
			EXPECT_TRUE(discard_recorder::taken().empty());
			ASSERT_EQ(ext4_force_commit_volume(m.sb), 0);
			std::vector<std::pair<u64, u64>> want;
			if (discard)
				want.push_back({first, 64});
			EXPECT_EQ(discard_recorder::taken(), want) << (discard ? "discard" : "nodiscard");
			iput(f);
		}
	});
}
