// Directories against e2fsprogs: the name hashes equal debugfs's dx_hash; directories that
// grow through the hashed index (a one-block directory becoming indexed, leaf splits, new
// levels) on 4 KiB and 1 KiB blocks stay e2fsck-clean and list what debugfs lists; readdir
// in hash order with 32- and 64-bit cookies; damaged blocks and indexes give their reports
// and errors; directories that cannot be read whole are never removed as empty.
#include <gtest/gtest.h>

#include "ext4_files.h"
#include "../ext4_dir.h"

#include <ombri/err.h>
#include <ombri/errno.h>

#include <set>

using namespace ext4_test;

namespace {

// The names a directory file lists from the start, with the cookies it reported.
struct listing {
	std::vector<std::string> names;
	std::vector<loff_t> cookies;
	loff_t end = 0;
	int err = 0;
};
listing list_dir(struct file *f, unsigned per_call = 1000000)
{
	listing out;
	struct collect {
		struct dir_context ctx;
		listing *l;
		unsigned left;
	} c = {{}, &out, 0};
	c.ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t pos, u64, unsigned) -> int {
		auto *cc = container_of(ctx, struct collect, ctx);
		if (!cc->left)
			return -EINVAL;
		cc->left--;
		cc->l->names.emplace_back(name, (size_t)len);
		cc->l->cookies.push_back(pos);
		return 0;
	};
	f->f_pos = 0;
	for (int guard = 0; guard < 100000; guard++) {
		loff_t before = f->f_pos;
		c.ctx.pos = f->f_pos;
		c.left = per_call;
		out.err = f->f_op->iterate_shared(f, &c.ctx);
		f->f_pos = c.ctx.pos;
		if (out.err < 0 || f->f_pos == before)
			break;
	}
	out.end = f->f_pos;
	return out;
}

std::string name_of(int i, size_t width)
{
	std::string n = "n" + std::to_string(i) + "-";
	while (n.size() < width)
		n += (char)('a' + (i + n.size()) % 26);
	return n;
}

// debugfs's hashes of names (kind by number, the names as raw bytes): major and minor.
std::vector<std::pair<u32, u32>> peer_hashes(const std::string &img, int kind, const std::string &seed,
					     const std::vector<std::string> &names)
{
	std::string cmds;
	for (auto &n : names)
		cmds += "dx_hash -h " + std::to_string(kind) + (seed.empty() ? "" : " -s " + seed) + " " + n + "\n";
	std::string file = ext4_scratch("hash-cmds");
	std::ofstream(file, std::ios::binary) << cmds;
	std::string out = sh("debugfs -f " + file + " " + img + " 2>/dev/null").out;
	std::vector<std::pair<u32, u32>> got;
	std::regex re("is 0x([0-9a-f]+) \\(minor 0x([0-9a-f]+)\\)");
	for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
		got.push_back({(u32)std::stoul((*it)[1], nullptr, 16), (u32)std::stoul((*it)[2], nullptr, 16)});
	return got;
}

std::string seed_text(const u32 s[4])
{
	char buf[64];
	const u8 *b = (const u8 *)s;
	snprintf(buf, sizeof(buf), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
		 b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
	return buf;
}

TEST(Ext4Dir, HashesAreDebugfsHashes)
{
	std::string img = make_image("hash", "-b 4096", "8M");
	struct dx_hash_info h = {0, 0, DX_HASH_LEGACY, nullptr};
	ASSERT_EQ(__ext4fs_dirhash(nullptr, "", 0, &h), 0);
	EXPECT_EQ(h.hash, 0x2547FC5Au);
	EXPECT_EQ(h.minor_hash, 0u);
	const u32 seed[4] = {0x01234567, 0x89abcdef, 0x0badf00d, 0x5eed5eed};
	// Names without spaces (debugfs reads its words), some with bytes of 0x80 and above.
	std::vector<std::string> names = {"a", "lost+found", "a-name-of-exactly-thirty-two-byt",
					  "a-name-whose-length-runs-past-the-thirty-two-bytes-of-one-piece",
					  "\xc3\xa9t\xc3\xa9", "\xff\x80zz", "x\x90\xa0\xb0\xc0\xd0\xe0\xf0yz"};
	for (int i = 0; i < 20; i++)
		names.push_back(name_of(i * 37, 5 + (size_t)i * 11));
	for (int kind = DX_HASH_LEGACY; kind <= DX_HASH_TEA_UNSIGNED; kind++)
		for (bool seeded : {false, true}) {
			SCOPED_TRACE(std::to_string(kind) + (seeded ? " seeded" : ""));
			auto peer = peer_hashes(img, kind, seeded ? seed_text(seed) : "", names);
			ASSERT_EQ(peer.size(), names.size());
			for (size_t i = 0; i < names.size(); i++) {
				struct dx_hash_info ours = {0, 0, kind, seeded ? seed : nullptr};
				ASSERT_EQ(__ext4fs_dirhash(nullptr, names[i].data(), (int)names[i].size(), &ours), 0);
				EXPECT_EQ(ours.hash & 1, 0u) << names[i];
				EXPECT_EQ(ours.hash, peer[i].first) << names[i];
				EXPECT_EQ(ours.minor_hash, peer[i].second) << names[i];
			}
		}
	// Signed and unsigned kinds part on high bytes only.
	for (int kind = DX_HASH_LEGACY; kind <= DX_HASH_TEA; kind++) {
		struct dx_hash_info s1 = {0, 0, kind, nullptr}, u1 = {0, 0, kind + 3, nullptr};
		__ext4fs_dirhash(nullptr, "\xff\x80zz", 4, &s1);
		__ext4fs_dirhash(nullptr, "\xff\x80zz", 4, &u1);
		EXPECT_NE(s1.hash, u1.hash) << kind;
		__ext4fs_dirhash(nullptr, "plain", 5, &s1);
		__ext4fs_dirhash(nullptr, "plain", 5, &u1);
		EXPECT_EQ(s1.hash, u1.hash) << kind;
	}
	// An all-zero seed is no seed.
	const u32 zero[4] = {};
	struct dx_hash_info a = {0, 0, DX_HASH_HALF_MD4, zero}, b = {0, 0, DX_HASH_HALF_MD4, nullptr};
	__ext4fs_dirhash(nullptr, "x", 1, &a);
	__ext4fs_dirhash(nullptr, "x", 1, &b);
	EXPECT_EQ(a.hash, b.hash);
	struct dx_hash_info bad = {0, 0, 9, nullptr};
	EXPECT_EQ(__ext4fs_dirhash(nullptr, "x", 1, &bad), -1);
}

// The htree description debugfs prints: the root's depth and the leaves' blocks in order.
struct peer_htree {
	int depth = -1;
	std::vector<u32> leaves;
};
peer_htree htree_of(const std::string &img, const std::string &dir)
{
	peer_htree t;
	std::string out = debugfs(img, "htree " + dir);
	std::smatch m;
	if (std::regex_search(out, m, std::regex("Indirect levels: (\\d+)")))
		t.depth = std::stoi(m[1]);
	std::regex leaf("Entry #\\d+: Hash 0x[0-9a-f]+, block (\\d+)\n");
	for (auto it = std::sregex_iterator(out.begin(), out.end(), leaf); it != std::sregex_iterator(); ++it)
		t.leaves.push_back((u32)std::stoul((*it)[1]));
	return t;
}

std::set<std::string> peer_names(const std::string &img, const std::string &dir)
{
	std::set<std::string> out;
	std::stringstream in(debugfs(img, "ls -p " + dir));
	for (std::string l; std::getline(in, l);) {
		std::vector<std::string> f;
		std::stringstream ls(l);
		for (std::string w; std::getline(ls, w, '/');)
			f.push_back(w);
		// Unused slots (inode 0) keep their old names on the disk.
		if (f.size() >= 6 && f[1] != "0" && f[5] != "." && f[5] != "..")
			out.insert(f[5]);
	}
	return out;
}

// What only one side holds, as "+name" (theirs) and "-name" (ours), a few at most.
std::string set_difference(const std::set<std::string> &theirs, const std::set<std::string> &ours)
{
	std::string out;
	int shown = 0;
	for (auto &n : theirs)
		if (!ours.count(n) && shown++ < 5)
			out += " +" + n.substr(0, 12);
	for (auto &n : ours)
		if (!theirs.count(n) && shown++ < 10)
			out += " -" + n.substr(0, 12);
	if (shown)
		out += " (" + std::to_string(shown) + " differ)";
	return out;
}

TEST(Ext4Dir, DirectoriesGrowThroughTheIndex)
{
	const struct {
		const char *name, *opts;
		int files;
		size_t width;
		int want_depth;
	} variants[] = {
		// 4 KiB blocks: one level of leaves under the root.
		{"grow4k", "-b 4096 -O dir_index,metadata_csum", 1200, 40, 0},
		// 1 KiB blocks and long names: the root fills and a level is added.
		{"grow1k", "-b 1024 -O dir_index,metadata_csum", 900, 200, 1},
		{"grow1k-nocsum", "-b 1024 -O dir_index,^metadata_csum", 900, 200, 1},
	};
	for (auto &v : variants) {
		SCOPED_TRACE(v.name);
		std::string img = make_image(v.name, v.opts, "64M");
		std::set<std::string> made;
		run([&] {
			files_mount fm(img);
			ASSERT_EQ(fm.m.err, 0);
			ASSERT_EQ(fm.mkdir("d"), 0);
			struct inode *d = fm.inode_of("d");
			ASSERT_NE(d, nullptr);
			bool indexed_seen = false;
			for (int i = 0; i < v.files; i++) {
				std::string n = name_of(i, v.width);
				ASSERT_EQ(fm.create("d/" + n), 0) << n;
				made.insert(n);
				if (!indexed_seen && (ext4_inode_flags(d) & EXT4_INDEX_FL)) {
					indexed_seen = true;
					// The one block filled up: block 0 is the root, block 1 the
					// first leaf, and a split gave the second.
					EXPECT_EQ(d->i_size, 3 * (loff_t)fm.sb()->s_blocksize);
				}
			}
			EXPECT_TRUE(indexed_seen);
			EXPECT_EQ(fm.create("d/" + name_of(3, v.width)), -EEXIST);
			// Every name is found again, and a listing in hash order has each once.
			for (int i = 0; i < v.files; i += 7) {
				struct inode *in = fm.inode_of("d/" + name_of(i, v.width));
				EXPECT_NE(in, nullptr) << i;
				if (in)
					iput(in);
			}
			struct file *f = fm.open("d", O_RDONLY | O_DIRECTORY);
			ASSERT_FALSE(IS_ERR(f));
			listing l = list_dir(f, 7);
			fput(f);
			EXPECT_EQ(l.err, 0);
			std::multiset<std::string> listed(l.names.begin(), l.names.end());
			EXPECT_EQ(listed.size(), made.size() + 2);
			for (auto &n : made)
				EXPECT_EQ(listed.count(n), 1u) << n;
			EXPECT_EQ(l.end, (loff_t)EXT4_HTREE_EOF_64BIT);
			iput(d);
			fm.finish();
		});
		std::string report;
		EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
		peer_htree t = htree_of(img, "/d");
		EXPECT_EQ(t.depth, v.want_depth);
		EXPECT_FALSE(t.leaves.empty());
		EXPECT_EQ(set_difference(peer_names(img, "/d"), made), "");

		// Removing every other name keeps the volume clean; the rest is still found.
		run([&] {
			files_mount fm(img);
			ASSERT_EQ(fm.m.err, 0);
			for (int i = 0; i < v.files; i += 2) {
				ASSERT_EQ(fm.unlink("d/" + name_of(i, v.width)), 0) << i;
				made.erase(name_of(i, v.width));
			}
			EXPECT_EQ(fm.unlink("d/" + name_of(0, v.width)), -ENOENT);
			EXPECT_EQ(fm.rmdir("d"), -ENOTEMPTY);
			fm.finish();
		});
		EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
		EXPECT_EQ(set_difference(peer_names(img, "/d"), made), "");
	}
}

// The index elements debugfs prints for a directory (hash, block) and, per leaf in that
// order, how many live names it holds.
struct peer_index {
	std::vector<std::pair<u32, u32>> elements;
	std::vector<int> names_per_leaf;
};
peer_index index_of(const std::string &img, const std::string &dir)
{
	peer_index p;
	std::stringstream in(debugfs(img, "htree " + dir));
	std::regex element("^Entry #\\d+: Hash 0x([0-9a-f]+), block (\\d+)$"), name("\\d+ 0x[0-9a-f]+-[0-9a-f]+ \\(\\d+\\) ");
	// The root's own dump lists its elements too: only those whose leaf follows count.
	std::pair<u32, u32> pending = {0, 0};
	bool have = false;
	for (std::string l; std::getline(in, l);) {
		std::smatch m;
		if (std::regex_search(l, m, element)) {
			pending = {(u32)std::stoul(m[1], nullptr, 16), (u32)std::stoul(m[2])};
			have = true;
		} else if (have && l.compare(0, 23, "Reading directory block") == 0) {
			p.elements.push_back(pending);
			p.names_per_leaf.push_back(0);
			have = false;
		} else if (!p.names_per_leaf.empty()) {
			have = false;
			for (auto it = std::sregex_iterator(l.begin(), l.end(), name); it != std::sregex_iterator(); ++it)
				p.names_per_leaf.back()++;
		}
	}
	return p;
}

// Names of 250 bytes, three to a 1 KiB leaf, under the legacy hash. The four suffixes of a
// group give one hash (found by brute force over five-character suffixes); the check below
// holds them to our hash and to debugfs's.
const std::string equal_prefix(245, 'p');
const char *const equal_group[4] = {"223oj", "228oj", "223jo", "228jo"};

u32 legacy_of(const std::string &n)
{
	struct dx_hash_info h = {0, 0, DX_HASH_LEGACY, nullptr};
	__ext4fs_dirhash(nullptr, n.data(), (int)n.size(), &h);
	return h.hash;
}

// A filler name of the same length whose hash lies above (or below) the given one.
std::string filler(u32 than, bool above)
{
	for (int i = 0;; i++) {
		char s[8];
		snprintf(s, sizeof(s), "f%04d", i);
		std::string n = equal_prefix + s;
		u32 h = legacy_of(n);
		if (above ? h > than : h < than)
			return n;
	}
}

TEST(Ext4Dir, EqualHashesAcrossALeafSplit)
{
	std::vector<std::string> same;
	for (const char *s : equal_group)
		same.push_back(equal_prefix + s);
	const u32 H = legacy_of(same[0]);
	{
		std::string img = make_image("equal-hash", "-b 1024 -O dir_index,metadata_csum", "8M");
		auto peer = peer_hashes(img, DX_HASH_LEGACY, "", same);
		ASSERT_EQ(peer.size(), same.size());
		for (size_t i = 0; i < same.size(); i++) {
			EXPECT_EQ(legacy_of(same[i]), H) << i;
			EXPECT_EQ(peer[i].first, H) << i;
		}
	}
	const std::string above = filler(H, true), below = filler(H, false);
	// Three names fill block 0; the fourth makes the directory indexed and splits block 1.
	// The last of the three reaches the end of the block, so its size counts in the split
	// rule: the orders below put it where the split falls at count / 2. The new element carries the split hash, with the continuation bit when
	// the element below the split shares it; the new name goes to the upper leaf when its
	// hash is at least the split hash.
	const struct {
		const char *name;
		std::vector<std::string> names;
		u32 split_hash;
		std::vector<int> per_leaf;
	} cases[] = {
		// A leaf of one hash: one name stays, the continuation bit is set.
		{"one-hash", {same[0], same[1], same[2], same[3]}, H | 1, {1, 3}},
		// A run of equal hashes across the split point: the bit is set, the run spans two
		// leaves and every name of it is still found.
		{"run-across", {above, same[0], same[1], same[2]}, H | 1, {1, 3}},
		// The run starts at the split point: both stay together above it, no bit.
		{"run-above", {same[0], same[1], below, same[2]}, H, {1, 3}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string img = make_image(std::string("equal-") + c.name, "-b 1024 -O dir_index,metadata_csum", "8M");
		debugfs(img, "ssv def_hash_version legacy", true);
		ASSERT_NE(debugfs(img, "stats").find("Default directory hash:   legacy"), std::string::npos);
		std::set<std::string> made(c.names.begin(), c.names.end());
		run([&] {
			files_mount fm(img);
			ASSERT_EQ(fm.m.err, 0);
			ASSERT_EQ(fm.mkdir("d"), 0);
			for (auto &n : c.names)
				ASSERT_EQ(fm.create("d/" + n), 0);
			struct inode *d = fm.inode_of("d");
			ASSERT_NE(d, nullptr);
			EXPECT_TRUE(ext4_inode_flags(d) & EXT4_INDEX_FL);
			EXPECT_EQ(d->i_size, 3 * 1024);
			iput(d);
			for (auto &n : c.names) {
				struct inode *in = fm.inode_of("d/" + n);
				EXPECT_NE(in, nullptr) << n.substr(245);
				if (in)
					iput(in);
				EXPECT_EQ(fm.create("d/" + n), -EEXIST) << n.substr(245);
			}
			fm.finish();
		});
		std::string report;
		EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
		EXPECT_EQ(set_difference(peer_names(img, "/d"), made), "");
		peer_index p = index_of(img, "/d");
		ASSERT_EQ(p.elements.size(), 2u) << debugfs(img, "htree /d");
		EXPECT_EQ(p.elements[0].second, 1u);
		EXPECT_EQ(p.elements[1], std::make_pair(c.split_hash, 2u));
		EXPECT_EQ(p.names_per_leaf, c.per_leaf);

		// The names past the continuation are found for removal; the volume stays clean.
		run([&] {
			files_mount fm(img);
			ASSERT_EQ(fm.m.err, 0);
			for (auto &n : c.names)
				EXPECT_EQ(fm.unlink("d/" + n), 0) << n.substr(245);
			EXPECT_EQ(fm.rmdir("d"), 0);
			fm.finish();
		});
		EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	}
}

TEST(Ext4Dir, ThirtyTwoBitCookies)
{
	std::string img = make_image("cookies", "-b 4096 -O dir_index", "16M");
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.mkdir("d"), 0);
		for (int i = 0; i < 400; i++)
			ASSERT_EQ(fm.create("d/" + name_of(i, 20)), 0);
		for (unsigned mode : {(unsigned)FMODE_32BITHASH, (unsigned)FMODE_64BITHASH}) {
			SCOPED_TRACE(mode);
			struct file *f = fm.open("d", O_RDONLY | O_DIRECTORY);
			ASSERT_FALSE(IS_ERR(f));
			f->f_mode |= mode;
			listing l = list_dir(f, 13);
			EXPECT_EQ(l.err, 0);
			EXPECT_EQ(l.names.size(), 402u);
			bool small = true;
			for (loff_t c : l.cookies)
				small &= c <= 0x7FFFFFFF;
			if (mode == FMODE_32BITHASH) {
				EXPECT_TRUE(small);
				EXPECT_EQ(l.end, 0x7FFFFFFF);
			} else {
				EXPECT_FALSE(small);
				EXPECT_EQ(l.end, (loff_t)0x7FFFFFFFFFFFFFFFll);
			}
			fput(f);
		}
		fm.finish();
	});
}

} // namespace
