// Reading compressed files: trees packed by mkfs.erofs with LZ4 read back as the source,
// and compressed blocks damaged after packing refused with -EIO.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "erofs_fixture.h"

#include <ombri/completion.h>
#include <ombri/errno.h>
#include <ombri/pagemap.h>
#include <ombri/shrinker.h>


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
			std::string all;
			for (const std::string &l : log.lines())
				all += l + "\n";
			if (c.line) {
				EXPECT_TRUE(has_line(log, c.line)) << all;
			}
			// One kernel warning with each failed decoding, none for a block of zeroes.
			size_t warnings = 0, failures = 0;
			for (const std::string &l : log.lines()) {
				warnings += l.find("WARNING: CPU:") != std::string::npos;
				failures += l.find("failed to decompress, in[") != std::string::npos;
			}
			EXPECT_EQ(warnings, failures) << all;
			EXPECT_EQ(failures > 0, c.line != nullptr) << all;
			EXPECT_TRUE(m.read("c4097") == host_read(ztree() + "/c4097"));
		}
	});
}

namespace {

// LZ4 blocks written by hand, so that an extent decodes to exactly the length a case
// needs. `literals`: the bytes stored as they are (one sequence of literals only).
std::vector<uint8_t> lz4_literals(const std::string &bytes)
{
	std::vector<uint8_t> b{0xF0};
	for (size_t r = bytes.size() - 15;; r -= 255) {
		b.push_back((uint8_t)(r < 255 ? r : 255));
		if (r < 255)
			break;
	}
	b.insert(b.end(), bytes.begin(), bytes.end());
	return b;
}
// `ch` n times (n >= 37): one literal, a match one byte back, 16 literals to end the block
// (`tail` in their place when given).
std::vector<uint8_t> lz4_run(char ch, unsigned n, const std::string &tail = "")
{
	unsigned mlx = n - 1 - 16 - 4;
	std::vector<uint8_t> b{(uint8_t)(1 << 4 | (mlx < 15 ? mlx : 15u)), (uint8_t)ch, 1, 0};
	for (unsigned r = mlx - 15;; r -= 255) {
		b.push_back((uint8_t)(r < 255 ? r : 255u));
		if (r < 255)
			break;
	}
	b.push_back(0xF0);
	b.push_back(1);
	if (tail.size() == 16)
		b.insert(b.end(), tail.begin(), tail.end());
	else
		b.insert(b.end(), 16, (uint8_t)ch);
	return b;
}
std::string pattern(unsigned n)
{
	std::string s(n, 0);
	for (unsigned i = 0; i < n; i++)
		s[i] = (char)('a' + (i * 7) % 26);
	return s;
}

// A file "f" of four pages in three extents on blocks 20, 21 and 22, written with zero
// padding: A = 'A' over [0, 7192), B = `blen` bytes of pattern() from 7192 (cluster 1 at
// offset 3096), C = 'C' up to 16384 (from cluster 2 at offset 7192 + blen - 8192). Page 1
// holds the end of A and the start of B, page 2 the end of B and the start of C.
struct three_extents {
	static constexpr unsigned kA = 7192;
	unsigned blen;
	std::vector<uint8_t> img;
	explicit three_extents(unsigned blen_, const std::set<char> &zeroed = {}) : blen(blen_)
	{
		image_writer w = compressed_file(1, 16384);
		put_le(w.img, kSbFeatureIncompat, 1, 4);
		const unsigned cofs = kA + blen - 8192;
		full_entry(w, 0, 1, 0, 20);
		full_entry(w, 1, 1, kA - 4096, 21);
		full_entry(w, 2, 1, cofs, 22);
		full_entry(w, 3, 2, 0, 0, 1, 0);
		const std::vector<uint8_t> blocks[3] = {lz4_run('A', kA), lz4_literals(pattern(blen)),
							  lz4_run('C', 16384 - kA - blen)};
		const char names[3] = {'A', 'B', 'C'};
		for (int i = 0; i < 3; i++)
			if (!zeroed.count(names[i]))
				memcpy(&w.img[(21 + i) * 4096 - blocks[i].size()], blocks[i].data(), blocks[i].size());
		img = w.img;
	}
	std::string content() const
	{
		return std::string(kA, 'A') + pattern(blen) + std::string(16384 - kA - blen, 'C');
	}
};

struct inode *file_inode_of(mount_of &m, const std::string &path)
{
	int e;
	struct dentry *d = m.walk(path, &e);
	EXPECT_TRUE(d) << e;
	if (!d)
		return nullptr;
	struct inode *inode = igrab(d->d_inode);
	dput(d);
	return inode;
}

// Page `index` of the file through readpage, as text, or "error N".
std::string read_page(struct inode *inode, pgoff_t index)
{
	struct page *page = read_cache_page(inode->i_mapping, index, nullptr, nullptr);
	if (IS_ERR(page))
		return vfs_test::error_text(PTR_ERR(page));
	std::string s((const char *)page_address(page), 4096);
	put_page(page);
	return s;
}

bool in_managed_cache(mount_of &m, pgoff_t blk)
{
	struct page *p = find_get_page(m.mi()->managed_cache->i_mapping, blk);
	if (p)
		put_page(p);
	return p != nullptr;
}

} // namespace

TEST(ErofsZdata, PerCpuBufferServesOutputsUpToSevenEighthsOfAPage)
{
	// B spans two pages, so only its size decides whether it is decoded into the per-CPU
	// buffer and copied out or decoded straight into a mapping of its pages.
	const struct {
		unsigned blen;
		bool via_pcpubuf;
	} cases[] = {{3584, true}, {3585, false}, {2000, true}, {4000, false}};
	run([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.blen);
			three_extents x(c.blen);
			disk_image di(x.img);
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			for (unsigned cpu = 0; cpu < num_possible_cpus(); cpu++)
				memset(z_erofs_pcpubuf_of(cpu), 0xAA, 4096);
			EXPECT_TRUE(m.read("f") == x.content());
			const std::string b = pattern(c.blen);
			bool seen = false;
			for (unsigned cpu = 0; cpu < num_possible_cpus(); cpu++)
				seen |= !memcmp(z_erofs_pcpubuf_of(cpu), b.data(), b.size());
			EXPECT_EQ(seen, c.via_pcpubuf);
		}
	});
}

TEST(ErofsZdata, AFileEndingInsideItsLastClusterReadsZeroesPastItsEnd)
{
	// 1000 bytes in one extent: its cluster runs to 4096, so the decoder is asked for more
	// than the block holds. Read in place (cache disabled) the page first holds the
	// compressed block itself; through the managed cache it does not.
	run([&] {
		for (const char *opts : {"cache_strategy=disabled", "cache_strategy=readahead"}) {
			SCOPED_TRACE(opts);
			image_writer w = compressed_file(1, 1000);
			put_le(w.img, kSbFeatureIncompat, 1, 4);
			full_entry(w, 0, 1, 0, 20);
			std::vector<uint8_t> blk = lz4_run('C', 1000);
			memcpy(&w.img[21 * 4096 - blk.size()], blk.data(), blk.size());
			disk_image di(w.img);
			mount_of m(di.disk.bdev, opts);
			ASSERT_EQ(m.err, 0);
			struct inode *inode = file_inode_of(m, "f");
			ASSERT_TRUE(inode);
			EXPECT_TRUE(read_page(inode, 0) == std::string(1000, 'C') + std::string(3096, '\0'));
			iput(inode);
			EXPECT_EQ(m.read("f"), std::string(1000, 'C'));
		}
	});
}

TEST(ErofsZdata, AnExtentEndingWithItsBlocksPageDecodesFromACopy)
{
	// A fills pages 0 and 1 exactly (its length known only up to its cluster's end); with
	// the cache disabled its block is read into page 1, which A's own output covers to its
	// end: the block is copied aside before decoding.
	const std::string tail = "0123456789abcdef";
	run([&] {
		for (const char *opts : {"cache_strategy=disabled", "cache_strategy=readaround"}) {
			SCOPED_TRACE(opts);
			image_writer w = compressed_file(1, 12288);
			put_le(w.img, kSbFeatureIncompat, 1, 4);
			full_entry(w, 0, 1, 0, 20);
			full_entry(w, 1, 2, 0, 0, 1, 1);
			full_entry(w, 2, 1, 0, 21);
			const std::vector<uint8_t> a = lz4_run('A', 8192, tail), c = lz4_run('C', 4096);
			memcpy(&w.img[21 * 4096 - a.size()], a.data(), a.size());
			memcpy(&w.img[22 * 4096 - c.size()], c.data(), c.size());
			disk_image di(w.img);
			mount_of m(di.disk.bdev, opts);
			ASSERT_EQ(m.err, 0);
			EXPECT_TRUE(m.read("f") == std::string(8176, 'A') + tail + std::string(4096, 'C'));
		}
	});
}

TEST(ErofsZdata, APageOfTwoExtentsIsUpToDateOnlyWithBoth)
{
	const struct {
		const char *name;
		std::set<char> zeroed;
		bool page1_ok;
	} cases[] = {{"both whole", {}, true}, {"the first damaged", {'A'}, false}, {"the second damaged", {'B'}, false}};
	run([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			three_extents x(3584, c.zeroed);
			disk_image di(x.img);
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			struct inode *inode = file_inode_of(m, "f");
			ASSERT_TRUE(inode);
			std::string got = read_page(inode, 1);
			EXPECT_EQ(got == x.content().substr(4096, 4096), c.page1_ok);
			if (!c.page1_ok)
				EXPECT_EQ(got, "error -5");
			struct page *p = find_get_page(inode->i_mapping, 1);
			if (p) {
				EXPECT_EQ(PageUptodate(p), c.page1_ok);
				EXPECT_FALSE(PageLocked(p));
				put_page(p);
			}
			iput(inode);
		}
	});
}

TEST(ErofsZdata, ASharedPageReadsRightWhileItsSecondExtentIsCached)
{
	// The block of B stays in the managed cache after the first read (B is the last
	// extent of that read; not so with the cache disabled); the second read decodes B from the cache at once while A's
	// block is still to be read. A must not read its block into the page B fills.
	run([&] {
		for (const char *opts : {"cache_strategy=disabled", "cache_strategy=readahead", "cache_strategy=readaround"}) {
			SCOPED_TRACE(opts);
			three_extents x(3584);
			disk_image di(x.img);
			mount_of m(di.disk.bdev, opts);
			ASSERT_EQ(m.err, 0);
			struct inode *inode = file_inode_of(m, "f");
			ASSERT_TRUE(inode);
			for (pgoff_t p : {1, 2, 1, 2}) {
				SCOPED_TRACE(p);
				EXPECT_TRUE(read_page(inode, p) == x.content().substr(p * 4096, 4096));
				EXPECT_EQ(in_managed_cache(m, 20 + p), !strstr(opts, "disabled")) << "the page's last extent";
				invalidate_mapping_pages(inode->i_mapping, 0, ~0UL);
			}
			iput(inode);
		}
	});
}

TEST(ErofsZdata, CacheStrategiesKeepTheBlocksTheyPromise)
{
	// A read-ahead of page 1 alone: A starts before it, B is its last extent.
	const struct {
		const char *opts;
		bool a, b;
	} cases[] = {
		{"cache_strategy=disabled", false, false},
		{"cache_strategy=readahead", false, true},
		{"cache_strategy=readaround", true, true},
	};
	run([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.opts);
			three_extents x(3584);
			disk_image di(x.img);
			mount_of m(di.disk.bdev, c.opts);
			ASSERT_EQ(m.err, 0);
			struct file *f = m.open("f", O_RDONLY);
			ASSERT_FALSE(IS_ERR(f));
			EXPECT_EQ(force_page_cache_readahead(f->f_mapping, f, 1, 1), 0);
			EXPECT_TRUE(read_page(f->f_mapping->host, 1) == x.content().substr(4096, 4096));
			EXPECT_EQ(in_managed_cache(m, 20), c.a);
			EXPECT_EQ(in_managed_cache(m, 21), c.b);
			EXPECT_FALSE(in_managed_cache(m, 22));
			fput(f);
		}
		// Disabled: not one compressed block kept after a whole tree is read.
		disk_image di(mkfs("zt-disabled", "-zlz4", ztree()));
		mount_of m(di.disk.bdev, "cache_strategy=disabled");
		ASSERT_EQ(m.err, 0);
		EXPECT_TRUE(m.read("cmib") == host_read(ztree() + "/cmib"));
		EXPECT_TRUE(m.read("mixed") == host_read(ztree() + "/mixed"));
		EXPECT_EQ(m.mi()->managed_cache->i_mapping->nrpages, 0u);
	});
}

namespace {

// Work that holds an active slot of the queue until the gate opens.
struct gate_work {
	struct work_struct work;
	struct completion *gate;
	static void fn(struct work_struct *w) { wait_for_completion(container_of(w, gate_work, work)->gate); }
};

} // namespace

TEST(ErofsZdata, LongReadAheadsDecodeOnTheWorkQueue)
{
	// Up to 3 pages are decoded before the read-ahead returns, even with every active slot
	// of "erofs_unzipd" taken (5 on 4 possible CPUs); 4 pages wait for a free slot.
	enum when { at_return, while_blocked, after_gate };
	const struct {
		unsigned pages, blockers;
		when done;
	} cases[] = {{3, 5, at_return}, {1, 5, at_return}, {4, 5, after_gate}, {4, 4, while_blocked}};
	run([&] {
		ASSERT_EQ(num_possible_cpus(), 4u);
		for (auto &c : cases) {
			SCOPED_TRACE(std::to_string(c.pages) + " pages, " + std::to_string(c.blockers) + " blockers");
			three_extents x(3584);
			disk_image di(x.img);
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			struct completion gate;
			init_completion(&gate);
			std::vector<gate_work> blockers(c.blockers);
			for (gate_work &g : blockers) {
				g.gate = &gate;
				INIT_WORK(&g.work, gate_work::fn);
				queue_work(z_erofs_workqueue, &g.work);
			}
			struct file *f = m.open("f", O_RDONLY);
			ASSERT_FALSE(IS_ERR(f));
			EXPECT_EQ(force_page_cache_readahead(f->f_mapping, f, 0, c.pages), 0);
			struct page *last = find_get_page(f->f_mapping, c.pages - 1);
			ASSERT_TRUE(last);
			if (c.done == while_blocked)
				wait_on_page_locked(last); // the fifth slot is free: decoded at any moment
			else
				EXPECT_EQ(PageUptodate(last), c.done == at_return);
			EXPECT_EQ(PageUptodate(last), c.done != after_gate);
			complete_all(&gate);
			flush_workqueue(z_erofs_workqueue);
			EXPECT_TRUE(PageUptodate(last));
			put_page(last);
			EXPECT_TRUE(m.read("f") == x.content());
			fput(f);
		}
	});
}

TEST(ErofsZdata, IdleClusterRecordsGoToTheShrinkerAndUnmount)
{
	run([&] {
		const long before = atomic_long_read(&erofs_global_shrink_cnt);
		{
			disk_image di(mkfs("zt-shrink", "-zlz4", ztree()));
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			EXPECT_TRUE(m.read("mixed") == host_read(ztree() + "/mixed"));
			const unsigned long records = tree_records(m.mi());
			EXPECT_GT(records, 10u);
			// Every record is idle once the read is over.
			EXPECT_EQ(erofs_shrinker_info.count_objects(&erofs_shrinker_info, nullptr), before + records);
			struct shrink_control sc = {};
			sc.gfp_mask = GFP_KERNEL;
			sc.nr_to_scan = 5;
			EXPECT_EQ(erofs_shrinker_info.scan_objects(&erofs_shrinker_info, &sc), 5u);
			EXPECT_EQ(tree_records(m.mi()), records - 5);
			EXPECT_EQ(atomic_long_read(&erofs_global_shrink_cnt), before + (long)records - 5);
			// What was freed reads back from the disk again, through new records.
			struct inode *inode = file_inode_of(m, "mixed");
			ASSERT_TRUE(inode);
			invalidate_mapping_pages(inode->i_mapping, 0, ~0UL);
			iput(inode);
			EXPECT_TRUE(m.read("mixed") == host_read(ztree() + "/mixed"));
			EXPECT_EQ(tree_records(m.mi()), records);
		}
		// Unmounted: no record of the volume is left.
		EXPECT_EQ(atomic_long_read(&erofs_global_shrink_cnt), before);
	});
}
