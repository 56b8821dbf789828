// iomap's loop and its reporting paths on the extent-table file system: extents that do not
// describe pos are refused with a warning, SEEK_HOLE/SEEK_DATA over every extent type and
// the page cache of unwritten ones, FIEMAP's flags and its last extent, bmap, and the
// checks of swap-file activation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iomap_fixture.h"

#include <asm/uaccess.h>
#include <ombri/fiemap.h>
#include <ombri/pagemap.h>
#include <ombri/swapfile.h>
#include <uapi/ombri/fiemap.h>

using namespace iomap_test;
using vfs_test::captured;
using vfs_test::count_of;

namespace {

constexpr loff_t K = 1024;
constexpr u64 kDisk = 1 << 20; // disk byte address of the first mapped extent
struct block_device *const kBdev = (struct block_device *)0x1000;

loff_t count_actor(struct inode *, loff_t pos, loff_t length, void *data, struct iomap *)
{
	*(std::vector<std::pair<loff_t, loff_t>> *)data = {{pos, length}};
	return length;
}

TEST(IomapApply, ExtentThatDoesNotDescribePosIsEioWithAWarning)
{
	run_in_task([] {
		struct Case {
			const char *what;
			loff_t offset;
			u64 length;
			bool ok;
		} const cases[] = {
			{"starts after pos", 8 * K + 1, 4 * K, false},
			{"starts at pos", 8 * K, 4 * K, true},
			{"length 0", 8 * K, 0, false},
			{"ends at pos", 4 * K, 4 * K, false},
			{"ends one byte after pos", 4 * K, 4 * K + 1, true},
		};
		for (const Case &c : cases) {
			extent_fs efs;
			extent_file *f;
			struct dentry *d = efs.file("f", 64 * K, {}, &f);
			f->override = [&](int, struct iomap *m) {
				m->offset = c.offset;
				m->length = c.length;
				m->type = IOMAP_MAPPED;
				m->addr = kDisk;
				return true;
			};
			std::vector<std::pair<loff_t, loff_t>> ran;
			loff_t ret = 0;
			std::string log = captured([&] {
				ret = iomap_apply(d->d_inode, 8 * K, 16 * K, IOMAP_REPORT, &extent_ops, &ran, count_actor);
			});
			if (c.ok) {
				EXPECT_GT(ret, 0) << c.what;
				EXPECT_EQ(count_of(log, "WARNING:"), 0u) << c.what;
				ASSERT_EQ(ran.size(), 1u) << c.what;
				// Cut at the extent's end.
				EXPECT_EQ(ran[0].second, c.offset + (loff_t)c.length - 8 * K) << c.what;
			} else {
				EXPECT_EQ(ret, -EIO) << c.what;
				EXPECT_EQ(count_of(log, "WARNING:"), 1u) << c.what << log;
				EXPECT_TRUE(ran.empty()) << c.what;
				// What iomap_begin took is given back, with nothing written.
				ASSERT_EQ(f->ends.size(), 1u) << c.what;
				EXPECT_EQ(f->ends[0].written, 0) << c.what;
			}
			EXPECT_EQ(f->open_begins, 0) << c.what;
			if (false) {
			}
			f->override = nullptr;
		}
	});
}

TEST(IomapApply, EndSeesWhatTheActorDidAndErrorsPassThrough)
{
	run_in_task([] {
		extent_fs efs;
		extent_file *f;
		struct dentry *d = efs.file("f", 64 * K, {{0, 16 * K, IOMAP_MAPPED, 0, kDisk}}, &f);
		std::vector<std::pair<loff_t, loff_t>> ran;
		// The request is cut to the extent; iomap_end gets the cut length and the count.
		EXPECT_EQ(iomap_apply(d->d_inode, 4 * K, 60 * K, IOMAP_REPORT, &extent_ops, &ran, count_actor), 12 * K);
		ASSERT_EQ(f->ends.size(), 1u);
		EXPECT_EQ(f->ends[0].pos, 4 * K);
		EXPECT_EQ(f->ends[0].length, 12 * K);
		EXPECT_EQ(f->ends[0].written, 12 * K);
		EXPECT_EQ(f->ends[0].flags, (unsigned)IOMAP_REPORT);
		// An actor that did nothing: iomap_end's answer is the result.
		f->end_error = -ENOSPC;
		auto nothing = [](struct inode *, loff_t, loff_t, void *, struct iomap *) -> loff_t { return 0; };
		EXPECT_EQ(iomap_apply(d->d_inode, 0, 4 * K, IOMAP_REPORT, &extent_ops, nullptr, nothing), -ENOSPC);
		// An actor's error wins, and iomap_end hears 0 written.
		auto fails = [](struct inode *, loff_t, loff_t, void *, struct iomap *) -> loff_t { return -EIO; };
		EXPECT_EQ(iomap_apply(d->d_inode, 0, 4 * K, IOMAP_REPORT, &extent_ops, nullptr, fails), -EIO);
		EXPECT_EQ(f->ends.back().written, 0);
		f->end_error = 0;
		// iomap_begin's error is returned and nothing is ended.
		f->begin_error = -ENOMEM;
		size_t ends = f->ends.size();
		EXPECT_EQ(iomap_apply(d->d_inode, 0, 4 * K, IOMAP_REPORT, &extent_ops, &ran, count_actor), -ENOMEM);
		EXPECT_EQ(f->ends.size(), ends);
		EXPECT_EQ(f->open_begins, 0);
	});
}

// 0-8K mapped, 8-16K hole, 16-24K unwritten, 24-32K delalloc, 32-40K inline... as below.
std::vector<extent> mixed_table()
{
	return {
		{0, 8 * K, IOMAP_MAPPED, 0, kDisk},
		// 8K-16K: no extent, a hole
		{16 * K, 8 * K, IOMAP_UNWRITTEN, 0, kDisk + 16 * K},
		{24 * K, 8 * K, IOMAP_DELALLOC},
		{32 * K, 8 * K, IOMAP_HOLE},
		{40 * K, 24 * K, IOMAP_MAPPED, IOMAP_F_SHARED, kDisk + 40 * K},
	};
}

TEST(IomapSeek, HoleAndDataOverEveryExtentType)
{
	run_in_task([] {
		extent_fs efs;
		struct dentry *d = efs.file("f", 64 * K, mixed_table());
		struct inode *inode = d->d_inode;
		struct Case {
			loff_t offset;
			loff_t hole, data;
		} const cases[] = {
			{-1, -ENXIO, -ENXIO},
			{0, 8 * K, 0},
			{8 * K - 1, 8 * K, 8 * K - 1},
			{8 * K, 8 * K, 24 * K},         // unwritten without cached data is no data
			{16 * K, 16 * K, 24 * K},       // ... and counts as a hole
			{24 * K, 32 * K, 24 * K},       // delalloc is data
			{33 * K, 33 * K, 40 * K},
			{40 * K, 64 * K, 40 * K},       // no hole up to i_size: i_size
			{64 * K - 1, 64 * K, 64 * K - 1},
			{64 * K, -ENXIO, -ENXIO},       // at i_size
		};
		for (const Case &c : cases) {
			EXPECT_EQ(iomap_seek_hole(inode, c.offset, &extent_ops), c.hole) << c.offset;
			EXPECT_EQ(iomap_seek_data(inode, c.offset, &extent_ops), c.data) << c.offset;
		}
	});
}

TEST(IomapSeek, UnwrittenExtentAsksThePageCache)
{
	run_in_task([] {
		extent_fs efs;
		struct dentry *d = efs.file("f", 64 * K, {{0, 64 * K, IOMAP_UNWRITTEN, 0, kDisk}});
		struct inode *inode = d->d_inode;
		EXPECT_EQ(iomap_seek_data(inode, 0, &extent_ops), -ENXIO);
		EXPECT_EQ(iomap_seek_hole(inode, 0, &extent_ops), 0);
		// Written data sits in the cache at pages 3 and 4: data there, holes around it.
		for (pgoff_t index : {3, 4}) {
			struct page *page = grab_cache_page(inode->i_mapping, index);
			ASSERT_NE(page, nullptr);
			SetPageUptodate(page);
			unlock_page(page);
			put_page(page);
		}
		// A cached page that is not up to date is no data.
		struct page *page = grab_cache_page(inode->i_mapping, 6);
		unlock_page(page);
		put_page(page);
		EXPECT_EQ(iomap_seek_data(inode, 0, &extent_ops), 12 * K);
		EXPECT_EQ(iomap_seek_data(inode, 13 * K, &extent_ops), 13 * K);
		EXPECT_EQ(iomap_seek_data(inode, 20 * K, &extent_ops), -ENXIO);
		EXPECT_EQ(iomap_seek_hole(inode, 12 * K, &extent_ops), 20 * K);
		EXPECT_EQ(iomap_seek_hole(inode, 0, &extent_ops), 0);
		truncate_inode_pages(inode->i_mapping, 0);
	});
}

TEST(IomapSeek, NoHolesGivesISize)
{
	run_in_task([] {
		extent_fs efs;
		// Size not a multiple of the block: the end is still the answer.
		struct dentry *d = efs.file("f", 10 * K + 7, {{0, 12 * K, IOMAP_MAPPED, 0, kDisk}});
		EXPECT_EQ(iomap_seek_hole(d->d_inode, 0, &extent_ops), 10 * K + 7);
		EXPECT_EQ(iomap_seek_hole(d->d_inode, 10 * K + 6, &extent_ops), 10 * K + 7);
		EXPECT_EQ(iomap_seek_data(d->d_inode, 10 * K + 7, &extent_ops), -ENXIO);
	});
}

constexpr unsigned long kUser = 0x30000000;

struct fiemap_run {
	std::vector<struct fiemap_extent> ext;
	struct fiemap_extent_info fi = {};
	int ret;
	fiemap_run(struct inode *inode, unsigned max, loff_t start, loff_t len, unsigned flags = 0)
	{
		ext.resize(max ? max : 1);
		host_user_window(kUser, ext.data(), ext.size() * sizeof(struct fiemap_extent));
		fi.fi_flags = flags;
		fi.fi_extents_max = max;
		fi.fi_extents_start = (struct fiemap_extent __user *)kUser;
		ret = iomap_fiemap(inode, &fi, start, len, &extent_ops);
	}
};

TEST(IomapFiemap, FlagsPerExtentTypeAndTheLastExtent)
{
	run_in_task([] {
		extent_fs efs;
		std::vector<extent> table = mixed_table();
		table.push_back({64 * K, 4 * K, IOMAP_INLINE});
		table[0].flags = IOMAP_F_MERGED;
		struct dentry *d = efs.file("f", 68 * K, table);
		fiemap_run r(d->d_inode, 8, 0, 68 * K);
		ASSERT_EQ(r.ret, 0);
		struct Want {
			u64 logical, physical, length;
			u32 flags;
		} const want[] = {
			{0, kDisk, 8 * K, FIEMAP_EXTENT_MERGED},
			{16 * K, kDisk + 16 * K, 8 * K, FIEMAP_EXTENT_UNWRITTEN},
			{24 * K, 0, 8 * K, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN},
			{40 * K, kDisk + 40 * K, 24 * K, FIEMAP_EXTENT_SHARED},
			{64 * K, 0, 4 * K, FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_LAST},
		};
		ASSERT_EQ(r.fi.fi_extents_mapped, 5u);
		for (size_t i = 0; i < 5; i++) {
			EXPECT_EQ(r.ext[i].fe_logical, want[i].logical) << i;
			EXPECT_EQ(r.ext[i].fe_physical, want[i].physical) << i;
			EXPECT_EQ(r.ext[i].fe_length, want[i].length) << i;
			EXPECT_EQ(r.ext[i].fe_flags, want[i].flags) << i;
		}
		// Every walk step was a report, and each was ended.
		for (const begin_call &b : iomap_test::file_of(d->d_inode)->begins)
			EXPECT_EQ(b.flags, (unsigned)IOMAP_REPORT);
		EXPECT_EQ(iomap_test::file_of(d->d_inode)->open_begins, 0);
	});
}

TEST(IomapFiemap, FullArrayStopsAndCountOnlyCounts)
{
	run_in_task([] {
		extent_fs efs;
		struct dentry *d = efs.file("f", 64 * K, mixed_table());
		fiemap_run two(d->d_inode, 2, 0, 64 * K);
		EXPECT_EQ(two.ret, 0);
		EXPECT_EQ(two.fi.fi_extents_mapped, 2u);
		EXPECT_EQ(two.ext[1].fe_flags, (u32)FIEMAP_EXTENT_UNWRITTEN); // not the last of the file
		fiemap_run count(d->d_inode, 0, 0, 64 * K);
		EXPECT_EQ(count.ret, 0);
		EXPECT_EQ(count.fi.fi_extents_mapped, 4u);
		// A range that ends inside an extent reports it as last.
		fiemap_run part(d->d_inode, 8, 0, 20 * K);
		EXPECT_EQ(part.fi.fi_extents_mapped, 2u);
		EXPECT_EQ(part.ext[1].fe_flags, (u32)(FIEMAP_EXTENT_UNWRITTEN | FIEMAP_EXTENT_LAST));
		// Flags other than SYNC are refused and named back.
		fiemap_run bad(d->d_inode, 8, 0, 64 * K, FIEMAP_FLAG_XATTR | FIEMAP_FLAG_SYNC);
		EXPECT_EQ(bad.ret, -EBADR);
		EXPECT_EQ(bad.fi.fi_flags, (u32)FIEMAP_FLAG_XATTR);
		// -ENOENT from the file system ends the walk quietly, the last extent seen is last.
		extent_file *f = iomap_test::file_of(d->d_inode);
		f->begin_error = 0;
		int first = (int)f->begins.size();
		f->override = [f, first](int call, struct iomap *) {
			if (call == first + 2)
				f->begin_error = -ENOENT;
			return false;
		};
		fiemap_run cut(d->d_inode, 8, 0, 64 * K);
		EXPECT_EQ(cut.ret, 0);
		EXPECT_EQ(cut.fi.fi_extents_mapped, 2u);
		EXPECT_EQ(cut.ext[1].fe_flags, (u32)(FIEMAP_EXTENT_UNWRITTEN | FIEMAP_EXTENT_LAST));
		f->override = nullptr;
		f->begin_error = 0;
	});
}

TEST(IomapBmap, MappedBlocksOnlyAndNoTruncatedAnswer)
{
	run_in_task([] {
		extent_fs efs;
		std::vector<extent> table = mixed_table();
		table.push_back({64 * K, 12 * K, IOMAP_MAPPED, 0, ((u64)INT_MAX - 1) << 12});
		struct dentry *d = efs.file("f", 76 * K, table);
		struct address_space *m = d->d_inode->i_mapping;
		struct Case {
			sector_t block, want;
		} const cases[] = {
			{0, kDisk / 4096},
			{1, kDisk / 4096 + 1},
			{2, 0},  // hole
			{4, 0},  // unwritten
			{6, 0},  // delalloc
			{10, (kDisk + 40 * K) / 4096},
			{16, (sector_t)INT_MAX - 1},
		};
		for (const Case &c : cases)
			EXPECT_EQ(iomap_bmap(m, c.block, &extent_ops), c.want) << c.block;
		sector_t got = 1;
		std::string log = captured([&] { got = iomap_bmap(m, 17, &extent_ops); });
		EXPECT_EQ(got, (sector_t)INT_MAX); // the last block an int can carry
		log = captured([&] { got = iomap_bmap(m, 18, &extent_ops); });
		EXPECT_EQ(got, 0u);
		EXPECT_EQ(count_of(log, "would truncate bmap result"), 1u) << log;
	});
}

int noop_fsync_file(struct file *, loff_t, loff_t, int) { return 0; }

struct swap_run {
	struct swap_info_struct sis = {};
	sector_t span = 0;
	int ret;
	std::string log;
	swap_run(extent_fs &efs, struct dentry *d, unsigned max = 1000)
	{
		INIT_LIST_HEAD(&sis.extents);
		sis.bdev = kBdev;
		sis.max = max;
		pagecache_test::open_file f(efs.fs, d);
		log = captured([&] { ret = iomap_swapfile_activate(&sis, f.get(), &span, &extent_ops); });
	}
	~swap_run() { destroy_swap_extents(&sis); }
	std::vector<std::vector<unsigned long>> extents()
	{
		std::vector<std::vector<unsigned long>> out;
		struct swap_extent *se;
		list_for_each_entry(se, &sis.extents, list)
			out.push_back({se->start_page, se->nr_pages, (unsigned long)se->start_block});
		return out;
	}
};

TEST(IomapSwapfile, RefusedExtentsNameTheReason)
{
	run_in_task([] {
		struct Case {
			extent bad;
			const char *message;
		} const cases[] = {
			{{16 * K, 16 * K, IOMAP_MAPPED, IOMAP_F_SHARED, kDisk + 16 * K}, "swapon: file has shared extents\n"},
			{{16 * K, 16 * K, IOMAP_MAPPED, IOMAP_F_DIRTY, kDisk + 16 * K}, "swapon: file is not committed\n"},
			{{16 * K, 16 * K, IOMAP_DELALLOC}, "swapon: file has unallocated extents\n"},
			{{16 * K, 16 * K, IOMAP_HOLE}, "swapon: file has unallocated extents\n"},
			{{16 * K, 16 * K, IOMAP_INLINE}, "swapon: file is inline\n"},
		};
		for (const Case &c : cases) {
			extent_fs efs;
			extent_file *f;
			struct dentry *d = efs.file("f", 32 * K, {{0, 16 * K, IOMAP_MAPPED, 0, kDisk}, c.bad}, &f);
			f->bdev = kBdev;
			swap_run r(efs, d);
			EXPECT_EQ(r.ret, -EINVAL) << c.message;
			EXPECT_EQ(count_of(r.log, c.message), 1u) << r.log;
		}
		extent_fs efs;
		extent_file *f;
		struct dentry *d = efs.file("f", 32 * K, {{0, 32 * K, IOMAP_MAPPED, 0, kDisk}}, &f);
		f->bdev = (struct block_device *)0x2000;
		swap_run other(efs, d);
		EXPECT_EQ(other.ret, -EINVAL);
		EXPECT_EQ(count_of(other.log, "swapon: file is on multiple devices\n"), 1u) << other.log;
	});
}

TEST(IomapSwapfile, ContiguousExtentsMergeAndPagesAreCounted)
{
	run_in_task([] {
		extent_fs efs;
		extent_file *f;
		// Pages 0-3 and 4-7 adjoin on disk (one run); 8-11 lie elsewhere, unwritten; the
		// last 100 bytes past the final whole page are not swap space.
		struct dentry *d = efs.file("f", 48 * K + 100,
					    {{0, 16 * K, IOMAP_MAPPED, 0, kDisk},
					     {16 * K, 16 * K, IOMAP_MAPPED, 0, kDisk + 16 * K},
					     {32 * K, 64 * K, IOMAP_UNWRITTEN, 0, 8 * kDisk}},
					    &f);
		f->bdev = kBdev;
		swap_run r(efs, d);
		EXPECT_EQ(r.ret, 2);
		EXPECT_EQ(r.extents(), (std::vector<std::vector<unsigned long>>{{0, 8, 256}, {8, 4, 2048}}));
		EXPECT_EQ(r.sis.max, 12u);
		EXPECT_EQ(r.sis.pages, 11u);
		EXPECT_EQ(r.sis.highest_bit, 11u);
		// Lowest page 257 (the header at 256 does not count), highest 2051.
		EXPECT_EQ(r.span, 2051u - 257u + 1u);

		// The header's limit caps the slots.
		swap_run capped(efs, d, 10);
		EXPECT_EQ(capped.sis.max, 10u);
		EXPECT_EQ(capped.extents(), (std::vector<std::vector<unsigned long>>{{0, 8, 256}, {8, 2, 2048}}));
	});
}

TEST(IomapSwapfile, NoWholePageIsRefused)
{
	run_in_task([] {
		extent_fs efs;
		extent_file *f;
		// Disk addresses off page boundaries: rounded inward, nothing is left.
		struct dentry *d = efs.file("f", 4 * K, {{0, 4 * K, IOMAP_MAPPED, 0, kDisk + 512}}, &f);
		f->bdev = kBdev;
		swap_run r(efs, d);
		EXPECT_EQ(r.ret, -EINVAL);
		EXPECT_EQ(count_of(r.log, "swapon: Cannot find a single usable page in file.\n"), 1u) << r.log;
	});
}

} // namespace
