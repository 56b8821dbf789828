// Reading compressed files: trees packed by mkfs.erofs with LZ4 read back as the source,
// and compressed blocks damaged after packing refused with -EIO.
#include <gtest/gtest.h>

#include <filesystem>

#include "erofs_fixture.h"

#include <ombri/errno.h>

using namespace erofs_test;

namespace {


const std::string &ztree()
{
	static std::string dir;
	if (dir.empty())
		dir = make_tree("ztree", "touch zero && printf x > one && head -c 4095 /dev/urandom > r4095 && "
					 "yes erofs | head -c 4096 > c4096 && yes block | head -c 4097 > c4097 && "
					 "head -c 1048576 /dev/urandom > rmib && yes 'compressible line' | head -c 1048576 > cmib && "
					 "python3 -c \"import random; random.seed(3); "
					 "open('mixed','wb').write(b''.join((bytes([random.randrange(256)])*random.randrange(1,400) "
					 "if i % 40 else random.randbytes(5000)) for i in range(4000)))\"");
	return dir;
}

std::string host_read(const std::string &path)
{
	std::vector<uint8_t> b = slurp(path);
	return std::string(b.begin(), b.end());
}

} // namespace

TEST(ErofsZdata, CompressedTreesReadBackAsTheSource)
{
	const char *variants[] = {"-zlz4", "-zlz4hc,12", "-zlz4 -Elegacy-compress", "-zlz4 -T0", "-zlz4 -Enoinline_data"};
	run([&] {
		for (const char *opts : variants) {
			SCOPED_TRACE(opts);
			disk_image di(mkfs("zt" + std::to_string(strlen(opts)), opts, ztree()));
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			int compressed = 0;
			for (auto &e : std::filesystem::directory_iterator(ztree())) {
				std::string name = e.path().filename().string();
				SCOPED_TRACE(name);
				int err;
				struct dentry *d = m.walk(name, &err);
				ASSERT_TRUE(d);
				compressed += erofs_inode_is_data_compressed(EROFS_I(d->d_inode)->datalayout);
				dput(d);
				EXPECT_TRUE(m.read(name) == host_read(e.path()));
				// Small reads from the middle of an extent, page by page.
				EXPECT_TRUE(m.read(name, 1000) == host_read(e.path()));
			}
			EXPECT_GE(compressed, 2); // the compressible ones; mkfs.erofs stores the others plain
		}
	});
}

TEST(ErofsZdata, DamagedCompressedBlocksGiveIoErrors)
{
	std::string img = mkfs("zdamage", "-zlz4", ztree());
	// The block of the first extent of "cmib", from the index.
	uint64_t pa = 0;
	run([&] {
		disk_image di(img);
		mount_of m(di.disk.bdev, nullptr);
		ASSERT_EQ(m.err, 0);
		int e;
		struct dentry *d = m.walk("cmib", &e);
		ASSERT_TRUE(d);
		struct erofs_map_blocks map = {};
		ASSERT_EQ(erofs_map_blocks(d->d_inode, &map, 0), 0);
		ASSERT_TRUE(map.m_flags & EROFS_MAP_ZIPPED);
		pa = map.m_pa;
		dput(d);
	});
	ASSERT_NE(pa, 0u);
	const struct {
		const char *name;
		std::function<void(uint8_t *)> damage;
		const char *line;
	} cases[] = {
		{"only zero bytes", [](uint8_t *b) { memset(b, 0, 4096); }, nullptr},
		{"not LZ4", [](uint8_t *b) { memset(b + 4000, 0xff, 96); }, "z_erofs_lz4_decompress: failed to decompress, in[4096, "},
	};
	run([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			std::vector<uint8_t> bytes = slurp(img);
			c.damage(&bytes[pa]);
			disk_image di(bytes);
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			rcu_log log;
			EXPECT_EQ(m.read("cmib"), "error -5");
			if (c.line) {
				std::string all;
				for (const std::string &l : log.lines())
					all += l + "\n";
				EXPECT_TRUE(has_line(log, c.line)) << all;
			}
			EXPECT_TRUE(m.read("c4097") == host_read(ztree() + "/c4097"));
		}
	});
}
