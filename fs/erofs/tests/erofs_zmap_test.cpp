// The logical-cluster index of compressed files: the extents of files packed by
// mkfs.erofs held to what dump.erofs lists, and the index shapes mkfs.erofs never writes
// (distances back past the first cluster, heads before their offset, pack boundaries)
// laid out by the test.
#include <gtest/gtest.h>

#include <regex>

#include "erofs_fixture.h"

#include <ombri/errno.h>

using namespace erofs_test;

namespace {


struct mapped {
	int err;
	uint64_t la, llen, pa;
	unsigned flags;
};

mapped map_at(struct inode *inode, uint64_t la)
{
	struct erofs_map_blocks map = {};
	map.m_la = la;
	int err = erofs_map_blocks(inode, &map, 0);
	EXPECT_EQ(map.mpage, nullptr);
	return {err, map.m_la, map.m_llen, map.m_pa, map.m_flags};
}

constexpr unsigned kMapped = 0x20, kZipped = 0x20000, kFull = 0x40000;
constexpr uint16_t kDir = S_IFDIR | 0755, kReg = S_IFREG | 0644;

} // namespace

TEST(ErofsZmap, ExtentsOfPackedFilesAreDumpsExtents)
{
	// Runs of repeated bytes (compressible) between runs of random ones (stored plain).
	std::string tree = make_tree("zsrc", "python3 -c \"import random; random.seed(7); "
					     "open('f','wb').write(b''.join((bytes([random.randrange(256)])*random.randrange(1,400) "
					     "if i % 50 else random.randbytes(9000)) for i in range(12000)))\"");
	const char *variants[] = {"-zlz4", "-zlz4hc,12", "-zlz4 -Elegacy-compress"};
	run([&] {
		for (const char *opts : variants) {
			SCOPED_TRACE(opts);
			std::string img = mkfs(std::string("z") + std::to_string(strlen(opts)), opts, tree);
			std::vector<extent> ext = dump_extents(img, "/f");
			ASSERT_GT(ext.size(), 50u);
			disk_image di(img);
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			int e;
			struct dentry *d = m.walk("f", &e);
			ASSERT_TRUE(d);
			unsigned layout = EROFS_I(d->d_inode)->datalayout;
			EXPECT_EQ(layout, strstr(opts, "legacy") ? 1u : 3u);
			for (const extent &x : ext) {
				for (uint64_t at : {x.lo, (x.lo + x.hi) / 2, x.hi - 1}) {
					SCOPED_TRACE(at);
					mapped got = map_at(d->d_inode, at);
					ASSERT_EQ(got.err, 0);
					EXPECT_EQ(got.la, x.lo);
					EXPECT_EQ(got.pa, x.plo);
					EXPECT_TRUE(got.flags & kMapped);
					// The mapping ends at the end of the byte's cluster or, when the next
					// extent starts inside that cluster, at its head (the whole extent
					// up to there known).
					uint64_t cluster_end = (at / 4096 + 1) * 4096;
					// (mkfs.erofs ends the last extent with a head at the file's end too.)
					bool before_next_head = x.hi < cluster_end;
					EXPECT_EQ(got.la + got.llen, before_next_head ? x.hi : cluster_end);
					EXPECT_EQ(!!(got.flags & kFull), before_next_head && at / 4096 != x.lo / 4096);
				}
			}
			mapped past = map_at(d->d_inode, (uint64_t)d->d_inode->i_size);
			EXPECT_EQ(past.err, 0);
			EXPECT_EQ(past.la, (uint64_t)d->d_inode->i_size);
			EXPECT_EQ(past.llen, 1u);
			EXPECT_EQ(past.flags, 0u);
			dput(d);
		}
	});
}

namespace {

// One packed field: the low 12 bits and the type above them, least significant bit first.
void put_field(image_writer &w, size_t byte, unsigned bit, unsigned lo, unsigned type)
{
	uint32_t v = (lo & 0xfff) | (type & 3) << 12;
	for (unsigned i = 0; i < 14; i++)
		if (v >> i & 1)
			w.img[byte + (bit + i) / 8] |= (uint8_t)(1u << ((bit + i) % 8));
}

struct field {
	unsigned type, lo;
};

// A pack of 2 entries of 16 bits (8 bytes) or of 16 entries of 14 bits (32 bytes),
// followed by its block address.
void put_pack(image_writer &w, size_t at, const std::vector<field> &fields, uint32_t blkaddr)
{
	unsigned bits = fields.size() == 2 ? 16 : 14;
	size_t size = fields.size() == 2 ? 8 : 32;
	for (size_t i = 0; i < fields.size(); i++)
		put_field(w, at, (unsigned)(bits * i), fields[i].lo, fields[i].type);
	put_le(w.img, at + size - 4, blkaddr, 4);
}

// Mounts the written volume and maps byte `at` of "f"; `printed` tells whether the mapping
// printed `line` (when one is given).
mapped map_in(const image_writer &w, uint64_t at, const char *line = nullptr, bool *printed = nullptr)
{
	disk_image di(w.img);
	mount_of m(di.disk.bdev, nullptr);
	EXPECT_EQ(m.err, 0);
	int e;
	struct dentry *d = m.sb ? m.walk("f", &e) : nullptr;
	EXPECT_TRUE(d);
	if (!d)
		return {-1, 0, 0, 0, 0};
	rcu_log log;
	mapped got = map_at(d->d_inode, at);
	dput(d);
	if (line)
		*printed = has_line(log, line);
	return got;
}

} // namespace

TEST(ErofsZmap, FullIndexLookups)
{
	// Clusters: 0 HEAD at 0 (block 20), 1 and 2 NONHEAD, 3 a second extent from byte 100
	// (block 21), 4 NONHEAD.
	auto base = [](unsigned type3) {
		image_writer w = compressed_file(1, 5 * 4096);
		full_entry(w, 0, 1, 0, 20);
		full_entry(w, 1, 2, 0, 0, 1, 2);
		full_entry(w, 2, 2, 0, 0, 2, 1);
		full_entry(w, 3, type3, 100, 21);
		full_entry(w, 4, 2, 0, 0, 1, 0);
		return w;
	};
	const struct {
		const char *name;
		std::function<image_writer()> make;
		uint64_t at;
		mapped want;
		const char *line;
	} cases[] = {
		{"at i_size", [&] { return base(1); }, 20480, {0, 20480, 1, 0, 0}, nullptr},
		{"last byte", [&] { return base(1); }, 20479, {0, 12388, 8092, 21 * 4096, kMapped | kZipped}, nullptr},
		{"before the second head", [&] { return base(1); }, 3 * 4096 + 50,
		 {0, 0, 12388, 20 * 4096, kMapped | kZipped | kFull}, nullptr},
		{"at the second head", [&] { return base(1); }, 3 * 4096 + 100,
		 {0, 12388, 3996, 21 * 4096, kMapped | kZipped}, nullptr},
		{"second cluster", [&] { return base(1); }, 4096, {0, 0, 8192, 20 * 4096, kMapped | kZipped}, nullptr},
		{"plain at its offset", [&] { return base(0); }, 3 * 4096 + 100, {0, 12388, 3996, 21 * 4096, kMapped},
		 nullptr},
		{"plain before its offset", [&] { return base(0); }, 3 * 4096 + 99,
		 {0, 0, 12388, 20 * 4096, kMapped | kZipped | kFull}, nullptr},
		{"back past cluster 0",
		 [&] {
			 image_writer w = base(1);
			 full_entry(w, 1, 2, 0, 0, 2, 1);
			 return w;
		 },
		 4096, {-EUCLEAN, 0, 0, 0, 0}, "vle_extent_lookback: bogus lookback distance @ nid 128"},
		{"back by 0",
		 [&] {
			 image_writer w = base(1);
			 full_entry(w, 2, 2, 0, 0, 0, 1);
			 return w;
		 },
		 2 * 4096, {-EUCLEAN, 0, 0, 0, 0}, "vle_extent_lookback: invalid lookback distance 0 @ nid 128"},
		{"head of cluster 0 after its byte",
		 [&] {
			 image_writer w = base(1);
			 full_entry(w, 0, 1, 100, 20);
			 return w;
		 },
		 50, {-EUCLEAN, 0, 0, 0, 0}, "z_erofs_map_blocks_iter: invalid logical cluster 0 at nid 128"},
		{"head of cluster 0 at its byte",
		 [&] {
			 image_writer w = base(1);
			 full_entry(w, 0, 1, 100, 20);
			 return w;
		 },
		 100, {0, 100, 3996, 20 * 4096, kMapped | kZipped}, nullptr},
		{"reserved type", [&] { return base(3); }, 3 * 4096 + 100, {-EOPNOTSUPP, 0, 0, 0, 0}, nullptr},
	};
	run([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			bool printed = false;
			mapped got = map_in(c.make(), c.at, c.line, &printed);
			EXPECT_EQ(got.err, c.want.err);
			if (!c.want.err) {
				EXPECT_EQ(got.la, c.want.la);
				EXPECT_EQ(got.llen, c.want.llen);
				EXPECT_EQ(got.pa, c.want.pa);
				EXPECT_EQ(got.flags, c.want.flags);
			}
			if (c.line)
				EXPECT_TRUE(printed);
		}
	});
}

TEST(ErofsZmap, CompactIndexPacks)
{
	// nid 128 sits at byte 8192: with 2 attribute slots the header is at 8240 and the
	// entries start at 8248 (24 mod 32); with 4 slots at 8256 (0 mod 32).
	auto at24 = [] {
		image_writer w = compressed_file(3, 18 * 4096, 2);
		put_le(w.img, 8240 + 4, 1, 2); // 2-byte entries in the middle
		put_pack(w, 8248, {{1, 0}, {2, 1}}, 39);
		std::vector<field> f(16, field{1, 0});
		f[12] = {2, 1};
		f[13] = {2, 2};
		f[14] = {2, 3};
		f[15] = {2, 7}; // the last entry holds the distance forward
		put_pack(w, 8256, f, 59);
		return w;
	};
	auto at0 = [] {
		image_writer w = compressed_file(3, 16 * 4096, 4);
		put_le(w.img, 8248 + 4, 1, 2);
		std::vector<field> f(16, field{1, 0});
		f[15] = {2, 9};
		put_pack(w, 8256, f, 29);
		return w;
	};
	const struct {
		const char *name;
		std::function<image_writer()> make;
		uint64_t at;
		mapped want;
	} cases[] = {
		{"first 4-byte entry", at24, 0, {0, 0, 4096, 40 * 4096, kMapped | kZipped}},
		{"second 4-byte entry", at24, 4096, {0, 0, 8192, 40 * 4096, kMapped | kZipped}},
		{"first 2-byte entry", at24, 2 * 4096, {0, 2 * 4096, 4096, 60 * 4096, kMapped | kZipped}},
		{"twelfth head of a pack", at24, 13 * 4096, {0, 13 * 4096, 4096, 71 * 4096, kMapped | kZipped}},
		{"nonhead by its own distance", at24, 16 * 4096 + 5, {0, 13 * 4096, 4 * 4096, 71 * 4096, kMapped | kZipped}},
		{"last of the pack by its predecessor's", at24, 17 * 4096,
		 {0, 13 * 4096, 5 * 4096, 71 * 4096, kMapped | kZipped}},
		{"no 4-byte entries first", at0, 0, {0, 0, 4096, 30 * 4096, kMapped | kZipped}},
		{"last of a pack after a head", at0, 15 * 4096, {0, 14 * 4096, 2 * 4096, 44 * 4096, kMapped | kZipped}},
	};
	run([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			mapped got = map_in(c.make(), c.at);
			EXPECT_EQ(got.err, c.want.err);
			EXPECT_EQ(got.la, c.want.la);
			EXPECT_EQ(got.llen, c.want.llen);
			EXPECT_EQ(got.pa, c.want.pa);
			EXPECT_EQ(got.flags, c.want.flags);
		}
	});
}

TEST(ErofsZmap, MapHeadersOfUnsupportedFormats)
{
	const struct {
		const char *name;
		uint8_t algorithm, clusterbits;
		int err;
		const char *line;
	} cases[] = {
		{"LZ4", 0x00, 0, 0, nullptr},
		{"second head type other", 0x10, 0, 0, nullptr},
		{"algorithm 1", 0x01, 0, -EOPNOTSUPP, "fill_inode_lazy: unknown compression format 1 for nid 128, please upgrade kernel"},
		{"physical clusters of 8 KiB", 0x00, 1 << 3, -EOPNOTSUPP,
		 "fill_inode_lazy: unsupported physical clusterbits 13 for nid 128, please upgrade kernel"},
		{"logical clusters of 8 KiB", 0x00, 1, -EOPNOTSUPP, "unsupported physical clusterbits 13 for nid 128"},
	};
	run([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			image_writer w = compressed_file(3, 4096);
			w.img[8192 + 32 + 6] = c.algorithm;
			w.img[8192 + 32 + 7] = c.clusterbits;
			put_pack(w, 8192 + 40, {{1, 0}, {1, 0}}, 9);
			bool printed = false;
			mapped got = map_in(w, 0, c.line, &printed);
			EXPECT_EQ(got.err, c.err);
			if (!c.err)
				EXPECT_EQ(got.pa, 10u * 4096);
			if (c.line)
				EXPECT_TRUE(printed);
		}
	});
}
