// Delayed allocation against e2fsprogs: buffered writes only reserve (the inode's and the
// volume's counts rise, the on-disk size stays), writeback allocates in runs of at most
// 2048 blocks, zeroes the tail of the last page and raises the on-disk size, and the
// result is what e2fsck and debugfs expect; the volume falls back to allocating at once
// when free space runs short; a run given up for lack of space reaches the next fsync.
// Stores through a shared mapping of a hole reserve as writes do, and msync writes them.
#include <gtest/gtest.h>

#include "ext4_files.h"
#include "../../../mm/tests/file_mapping.h"
#include "../ext4_extents.h"
#include "../ext4_internal.h"
#include "../ext4_io.h"

#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/pagemap.h>
#include <ombri/percpu_counter.h>
#include <ombri/task_work.h>
#include <ombri/uio.h>
#include <ombri/workqueue.h>

using namespace ext4_test;

namespace {

std::string pattern(size_t n, unsigned seed)
{
	std::string s(n, 0);
	for (size_t i = 0; i < n; i++)
		s[i] = (char)((i + seed) * 2654435761u >> 24);
	return s;
}

int fsync_path(files_mount &fm, const std::string &p)
{
	struct file *f = fm.open(p, O_WRONLY);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	int err = vfs_fsync(f, 0);
	fput(f);
	flush_delayed_fput();
	return err;
}

s64 dirty_clusters(files_mount &fm) { return percpu_counter_sum(&EXT4_SB(fm.sb())->dirtyclusters_counter); }

bool block_is_delayed(struct inode *inode, u32 lblk)
{
	struct extent_status es;
	return ext4_es_lookup_extent(inode, lblk, nullptr, &es) && ext4_es_is_delayed(&es);
}

TEST(Ext4Delalloc, WritesReserveAndWritebackAllocates)
{
	std::string img = make_image("da-basic", "-b 4096", "128M");
	std::string five = pattern(5000, 1), big = pattern(3 << 20, 2);
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		s64 dirty0 = dirty_clusters(fm);
		ASSERT_EQ(fm.write_new("five", five), 5000);
		ASSERT_EQ(fm.write_new("big", big), (ssize_t)big.size());
		struct inode *fi = fm.inode_of("five"), *bi = fm.inode_of("big");
		// Reserved, not allocated: two blocks and 768 blocks, none on disk yet.
		EXPECT_EQ(EXT4_I(fi)->i_reserved_data_blocks, 2u);
		EXPECT_EQ(EXT4_I(bi)->i_reserved_data_blocks, 768u);
		EXPECT_EQ(dirty_clusters(fm) - dirty0, 770);
		EXPECT_EQ(EXT4_I(fi)->i_size_on_disk, 0);
		EXPECT_TRUE(block_is_delayed(fi, 1));
		EXPECT_EQ(fi->i_blocks, 0u);
		// Delayed data is data to SEEK_DATA.
		struct file *f = fm.open("big", O_RDONLY);
		EXPECT_EQ(vfs_llseek(f, 0, SEEK_DATA), 0);
		EXPECT_EQ(vfs_llseek(f, 0, SEEK_HOLE), (loff_t)big.size());
		fput(f);
		// Bytes beyond the end of file in the last page never reach the disk.
		struct page *page = find_lock_page(fi->i_mapping, 1);
		ASSERT_NE(page, nullptr);
		memset((char *)page_address(page) + 904, 0xA5, 4096 - 904);
		unlock_page(page);
		put_page(page);
		EXPECT_EQ(fsync_path(fm, "five"), 0);
		EXPECT_EQ(fsync_path(fm, "big"), 0);
		EXPECT_EQ(EXT4_I(fi)->i_reserved_data_blocks, 0u);
		EXPECT_EQ(EXT4_I(bi)->i_reserved_data_blocks, 0u);
		EXPECT_EQ(dirty_clusters(fm), dirty0);
		EXPECT_EQ(EXT4_I(fi)->i_size_on_disk, 5000);
		EXPECT_EQ(EXT4_I(bi)->i_size_on_disk, (loff_t)big.size());
		EXPECT_EQ(fi->i_blocks, 16u);
		EXPECT_FALSE(block_is_delayed(fi, 1));
		// A truncation gives back what was reserved and never written.
		ASSERT_EQ(fm.write_new("gone", pattern(40000, 3)), 40000);
		struct inode *gi = fm.inode_of("gone");
		EXPECT_EQ(EXT4_I(gi)->i_reserved_data_blocks, 10u);
		iput(gi);
		ASSERT_EQ(fm.unlink("gone"), 0);
		EXPECT_EQ(dirty_clusters(fm), dirty0);
		iput(fi);
		iput(bi);
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	EXPECT_EQ(debugfs(img, "cat /five"), five);
	std::string out = ext4_scratch("da-big.out");
	debugfs(img, "dump /big " + out);
	std::vector<uint8_t> got = slurp(out);
	EXPECT_TRUE(std::string(got.begin(), got.end()) == big);
	// The second block of "five" holds 904 bytes and then zeroes.
	unsigned long blk = std::stoul(debugfs(img, "bmap /five 1"));
	std::vector<uint8_t> disk = slurp(img);
	ASSERT_GE(disk.size(), (blk + 1) * 4096);
	EXPECT_EQ(std::string((const char *)&disk[blk * 4096], 904), five.substr(4096));
	size_t nonzero = 0;
	for (size_t i = 904; i < 4096; i++)
		nonzero += disk[blk * 4096 + i] != 0;
	EXPECT_EQ(nonzero, 0u);
}

TEST(Ext4Delalloc, RunsStopAt2048Blocks)
{
	// 1 KiB blocks keep the files small enough that no background writeback cuts them.
	std::string img = make_image("da-runs", "-b 1024", "32M");
	// Each allocation request of writeback maps one run: 2048 contiguous delayed blocks
	// take one, 2049 take two.
	struct {
		size_t blocks;
		int requests;
	} cases[] = {{2048, 1}, {2049, 2}};
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct ext4_fs_info *fsi = EXT4_SB(fm.sb());
		int n = 0;
		for (auto &c : cases) {
			SCOPED_TRACE(c.blocks);
			std::string name = "run" + std::to_string(n++);
			ASSERT_EQ(fm.write_new(name, pattern(c.blocks * 1024, (unsigned)c.blocks)), (ssize_t)(c.blocks * 1024));
			int before = atomic_read(&fsi->stat_requests);
			EXPECT_EQ(fsync_path(fm, name), 0);
			EXPECT_EQ(atomic_read(&fsi->stat_requests) - before, c.requests);
		}
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	std::string out = ext4_scratch("da-run.out");
	debugfs(img, "dump /run1 " + out);
	std::vector<uint8_t> got = slurp(out);
	EXPECT_TRUE(std::string(got.begin(), got.end()) == pattern(2049 * 1024, 2049));
}

TEST(Ext4Delalloc, ShortOfSpaceWritesAllocateAtOnce)
{
	std::string img = make_image("da-full", "-b 4096", "64M");
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct ext4_fs_info *fsi = EXT4_SB(fm.sb());
		s64 free0 = percpu_counter_sum(&fsi->freeclusters_counter), dirty0 = dirty_clusters(fm);
		s64 mark = 4 * (s64)percpu_counter_batch * (s64)num_possible_cpus();
		// free, dirty -> too full: 2 x free < 3 x dirty, or free below dirty plus the
		// counters' slack.
		struct {
			s64 free, dirty;
			int full;
		} cases[] = {
			{10, 7, 1},
			{1000000, 666666, 0},
			{1000000, 666667, 1},
			{mark + 100, 100, 0},
			{mark + 99, 100, 1},
			{1000000, 0, 0},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(std::to_string(c.free) + "/" + std::to_string(c.dirty));
			percpu_counter_set(&fsi->freeclusters_counter, c.free);
			percpu_counter_set(&fsi->dirtyclusters_counter, c.dirty);
			EXPECT_EQ(ext4_delalloc_too_full(fm.sb()), c.full);
		}
		// With the real free count and two thirds of it held by delayed writes, a write
		// allocates at once: no reservation, the on-disk size follows.
		percpu_counter_set(&fsi->freeclusters_counter, free0);
		percpu_counter_set(&fsi->dirtyclusters_counter, free0 * 2 / 3 + 1);
		ASSERT_EQ(fm.write_new("now", pattern(9000, 4)), 9000);
		struct inode *in = fm.inode_of("now");
		EXPECT_EQ(EXT4_I(in)->i_reserved_data_blocks, 0u);
		EXPECT_EQ(EXT4_I(in)->i_size_on_disk, 9000);
		EXPECT_FALSE(block_is_delayed(in, 0));
		percpu_counter_set(&fsi->dirtyclusters_counter, dirty0);
		ASSERT_EQ(fm.write_new("later", pattern(9000, 5)), 9000);
		struct inode *later = fm.inode_of("later");
		EXPECT_EQ(EXT4_I(later)->i_reserved_data_blocks, 3u);
		iput(later);
		iput(in);
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	EXPECT_EQ(debugfs(img, "cat /now"), pattern(9000, 4));
	EXPECT_EQ(debugfs(img, "cat /later"), pattern(9000, 5));
}

TEST(Ext4Delalloc, AGivenUpRunReachesFsync)
{
	std::string img = make_image("da-lost", "-b 4096", "64M");
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct ext4_fs_info *fsi = EXT4_SB(fm.sb());
		ASSERT_EQ(fm.write_new("lost", pattern(8192, 6)), 8192);
		struct file *f = fm.open("lost", O_WRONLY);
		ASSERT_FALSE(IS_ERR(f));
		// No group can give a block and no free cluster is left to wait for.
		s64 free0 = percpu_counter_sum(&fsi->freeclusters_counter);
		for (u32 g = 0; g < fsi->groups_count; g++)
			set_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &ext4_get_group_info(fm.sb(), g)->gi_state);
		percpu_counter_set(&fsi->freeclusters_counter, 0);
		rcu_log log;
		EXPECT_EQ(vfs_fsync(f, 0), -ENOSPC);
		EXPECT_TRUE(said(log, "This should not happen!! Data will be lost")) << joined(log);
		EXPECT_TRUE(said(log, "i_reserved_data_blocks=")) << joined(log);
		// Reported once; the reservation went with the pages.
		EXPECT_EQ(vfs_fsync(f, 0), 0);
		EXPECT_EQ(EXT4_I(file_inode(f))->i_reserved_data_blocks, 0u);
		fput(f);
		flush_delayed_fput();
		for (u32 g = 0; g < fsi->groups_count; g++)
			clear_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &ext4_get_group_info(fm.sb(), g)->gi_state);
		percpu_counter_set(&fsi->freeclusters_counter, free0);
		EXPECT_EQ(dirty_clusters(fm), 0);
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
}

TEST(Ext4Delalloc, UnwrittenRunsAreConvertedAfterTheirIO)
{
	// With lock-free direct reads writeback allocates unwritten extents; they are written
	// once the I/O is done, before fsync returns.
	std::string img = make_image("da-nolock", "-b 4096", "32M");
	std::string a = pattern(300000, 8), b = pattern(5000, 9);
	run([&] {
		files_mount fm(img, "dioread_nolock");
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.write_new("a", a), (ssize_t)a.size());
		ASSERT_EQ(fm.write_new("b", b), 5000);
		EXPECT_EQ(fsync_path(fm, "a"), 0);
		EXPECT_EQ(fsync_path(fm, "b"), 0);
		struct inode *in = fm.inode_of("a");
		EXPECT_EQ(atomic_read(&EXT4_I(in)->i_unwritten_ios), 0);
		struct extent_status es;
		ASSERT_TRUE(ext4_es_lookup_extent(in, 0, nullptr, &es));
		EXPECT_TRUE(ext4_es_is_written(&es));
		iput(in);
		EXPECT_EQ(fm.read("a"), a);
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	std::string ex = debugfs(img, "ex /a") + debugfs(img, "ex /b");
	EXPECT_EQ(ex.find("Uninit"), std::string::npos) << ex;
	EXPECT_EQ(debugfs(img, "cat /b"), b);
}

TEST(Ext4Delalloc, AFailedConversionReachesFsync)
{
	// Two unwritten blocks made by debugfs, as writeback leaves them for an io_end to
	// convert after its I/O; here the conversion meets a damaged extent header.
	std::string img = make_image("da-conv", "-b 4096", "32M");
	debugfs(img, "write /dev/null conv", true);
	debugfs(img, "fallocate /conv 0 1", true);
	debugfs(img, "sif /conv size 8192", true);
	ASSERT_NE(debugfs(img, "ex /conv").find("Uninit"), std::string::npos);
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct file *f = fm.open("conv", O_WRONLY);
		ASSERT_FALSE(IS_ERR(f));
		struct inode *in = file_inode(f);
		struct ext4_io_end *io_end = ext4_io_end_alloc(in, GFP_KERNEL);
		ASSERT_NE(io_end, nullptr);
		io_end->end_offset = 0;
		io_end->end_size = 8192;
		ext4_io_end_set_conversion(io_end);
		EXPECT_EQ(atomic_read(&EXT4_I(in)->i_unwritten_ios), 1);
		struct ext4_extent_header *eh = ext_inode_hdr(in);
		down_write(&EXT4_I(in)->i_data_sem);
		// One level deeper: the extent now reads as an index naming a block past the volume.
		__le16 depth = eh->eh_depth;
		eh->eh_depth = cpu_to_le16(1);
		ext4_es_remove_extent(in, 0, EXTENT_LBLK_END);
		up_write(&EXT4_I(in)->i_data_sem);
		rcu_log log;
		EXPECT_LT(ext4_io_end_put(io_end), 0);
		EXPECT_EQ(atomic_read(&EXT4_I(in)->i_unwritten_ios), 0);
		down_write(&EXT4_I(in)->i_data_sem);
		eh->eh_depth = depth;
		up_write(&EXT4_I(in)->i_data_sem);
		EXPECT_TRUE(said(log, "failed to convert unwritten extents to written extents -- potential data loss!"))
			<< joined(log);
		// The loss is reported once.
		EXPECT_EQ(vfs_fsync(f, 0), -EIO);
		EXPECT_EQ(vfs_fsync(f, 0), 0);
		fput(f);
		fm.finish();
	});
}

// A store through a shared mapping into a hole of a file: on a delayed-allocation volume
// the fault only reserves the block and writeback allocates it; without delayed allocation,
// or when the volume is short of space, the fault allocates at once. msync(MS_SYNC) of the
// area writes the block back.
TEST(Ext4Delalloc, SharedMappingOfAHoleReservesThenAllocates)
{
	struct {
		const char *name, *opts;
		bool short_of_space, delayed;
	} cases[] = {
		{"delalloc", nullptr, false, true},
		{"nodelalloc", "nodelalloc", false, false},
		{"short", nullptr, true, false},
	};
	const size_t kSize = 3 * 4096, kAt = 4096 + 5;
	std::string want(kSize, '\0');
	want[kAt] = 'Z';
	std::vector<std::string> imgs;
	for (auto &c : cases)
		imgs.push_back(make_image(std::string("da-mkwrite-") + c.name, "-b 4096", "32M"));
	run([&] {
		file_mapping::with_mm([&](struct mm_struct *) {
			for (size_t i = 0; i < std::size(cases); i++) {
				auto &c = cases[i];
				SCOPED_TRACE(c.name);
				files_mount fm(imgs[i], c.opts);
				ASSERT_EQ(fm.m.err, 0);
				struct ext4_fs_info *fsi = EXT4_SB(fm.sb());
				ASSERT_EQ(fm.write_new("f", ""), 0);
				struct file *f = fm.open("f", O_RDWR);
				ASSERT_FALSE(IS_ERR(f));
				ASSERT_EQ(vfs_truncate(&f->f_path, (loff_t)kSize), 0);
				struct inode *in = file_inode(f);
				s64 dirty0 = dirty_clusters(fm);
				if (c.short_of_space)
					percpu_counter_set(&fsi->dirtyclusters_counter,
							   percpu_counter_sum(&fsi->freeclusters_counter) * 2 / 3 + 1);
				ASSERT_EQ(file_mapping::map_file(f, kSize, PROT_READ | PROT_WRITE, MAP_SHARED),
					  (long)file_mapping::kAddr);
				char z = 'Z';
				EXPECT_EQ(copy_to_user((void __user *)(file_mapping::kAddr + kAt), &z, 1), 0ul);
				if (c.short_of_space)
					percpu_counter_set(&fsi->dirtyclusters_counter, dirty0);
				// Delayed: one block reserved and none on disk; else the block is there.
				EXPECT_EQ(EXT4_I(in)->i_reserved_data_blocks, c.delayed ? 1u : 0u);
				EXPECT_EQ(dirty_clusters(fm) - dirty0, c.delayed ? 1 : 0);
				EXPECT_EQ(block_is_delayed(in, 1), c.delayed);
				EXPECT_EQ(in->i_blocks, c.delayed ? 0u : 8u);
				// msync of the area writes its range back, as fsync would.
				EXPECT_EQ(do_msync(file_mapping::kAddr, kSize, MS_SYNC), 0);
				EXPECT_EQ(EXT4_I(in)->i_reserved_data_blocks, 0u);
				EXPECT_EQ(dirty_clusters(fm), dirty0);
				EXPECT_FALSE(block_is_delayed(in, 1));
				EXPECT_EQ(in->i_blocks, 8u);
				EXPECT_EQ(vm_munmap(file_mapping::kAddr, kSize), 0);
				fput(f);
				EXPECT_TRUE(fm.read("f") == want);
				// Files closed while the task has an address space are released by its
				// task work, as on a return to user space.
				task_work_run();
				fm.finish();
			}
		});
	});
	for (auto &img : imgs) {
		SCOPED_TRACE(img);
		std::string report;
		EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
		EXPECT_TRUE(debugfs(img, "cat /f") == want);
		// Only the stored-to block has one; the others stay holes.
		EXPECT_EQ(debugfs(img, "bmap /f 0"), "0\n");
		EXPECT_NE(debugfs(img, "bmap /f 1"), "0\n");
		EXPECT_EQ(debugfs(img, "bmap /f 2"), "0\n");
	}
}

// Journalled data: written pages, stores through a shared mapping and the zeroed tail of a
// truncation all reach the log, and an image cut after fsync (before any checkpoint) is
// replayed into place by e2fsck.
TEST(Ext4JournalledData, WritesStoresAndTruncationsAreLoggedAndReplayed)
{
	std::string img = make_image("jdata", "-b 4096", "32M");
	std::string w(10000, '\0');
	for (size_t i = 0; i < w.size(); i++)
		w[i] = (char)('a' + i % 26);
	std::string m(2 * 4096, '\0');
	std::vector<uint8_t> cut;
	run([&] {
		file_mapping::with_mm([&](struct mm_struct *) {
			files_mount fm(img, "data=journal");
			ASSERT_EQ(fm.m.err, 0);
			ASSERT_EQ(fm.write_new("w", w), (ssize_t)w.size());
			struct file *f = fm.open("w", O_RDWR);
			ASSERT_FALSE(IS_ERR(f));
			struct inode *in = file_inode(f);
			EXPECT_EQ(in->i_mapping->a_ops, &ext4_journalled_aops);
			EXPECT_TRUE(ext4_test_inode_state(in, EXT4_STATE_DATA_JOURNALLED));
			// A cut inside the second block, then growth: the cut bytes read as zeroes.
			EXPECT_EQ(fm.set_size("w", 4500), 0);
			EXPECT_EQ(fm.set_size("w", 5000), 0);
			w = w.substr(0, 4500) + std::string(500, '\0');
			EXPECT_EQ(vfs_fsync(f, 0), 0);
			fput(f);

			// Stores through a shared mapping of two pages.
			ASSERT_EQ(fm.write_new("m", ""), 0);
			f = fm.open("m", O_RDWR);
			ASSERT_FALSE(IS_ERR(f));
			ASSERT_EQ(vfs_truncate(&f->f_path, (loff_t)m.size()), 0);
			ASSERT_EQ(file_mapping::map_file(f, m.size(), PROT_READ | PROT_WRITE, MAP_SHARED),
				  (long)file_mapping::kAddr);
			const char stores[] = "mapped";
			EXPECT_EQ(copy_to_user((void __user *)(file_mapping::kAddr + 5), stores, 6), 0ul);
			EXPECT_EQ(copy_to_user((void __user *)(file_mapping::kAddr + 4096 + 7), stores, 6), 0ul);
			memcpy(&m[5], stores, 6);
			memcpy(&m[4096 + 7], stores, 6);
			EXPECT_EQ(do_msync(file_mapping::kAddr, m.size(), MS_SYNC), 0);
			EXPECT_EQ(vm_munmap(file_mapping::kAddr, m.size()), 0);
			EXPECT_EQ(vfs_fsync(f, 0), 0);
			EXPECT_TRUE(ext4_test_inode_state(file_inode(f), EXT4_STATE_DATA_JOURNALLED));
			fput(f);
			EXPECT_TRUE(fm.read("w") == w);
			EXPECT_TRUE(fm.read("m") == m);
			// The cut: the disk as the commits left it, nothing checkpointed on purpose.
			cut = disk_to_image(slurp(img), fm.mi.disk);
			task_work_run();
			fm.finish();
		});
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	EXPECT_TRUE(debugfs(img, "cat /w") == w);
	EXPECT_TRUE(debugfs(img, "cat /m") == m);

	std::string cut_img = ext4_scratch("jdata-cut.img");
	spill(cut_img, cut);
	std::string log = sh("debugfs -R 'logdump -a' " + cut_img + " 2>&1").out;
	for (const char *block : {"/w 0", "/w 1", "/m 0", "/m 1"}) {
		std::string fs_block = debugfs(img, std::string("bmap ") + block);
		fs_block.erase(fs_block.find_last_not_of('\n') + 1);
		EXPECT_NE(log.find("FS block " + fs_block + " logged at"), std::string::npos)
			<< block << " (block " << fs_block << ") is not in the log:\n"
			<< log;
	}
	EXPECT_LE(sh("e2fsck -fy " + cut_img + " >/dev/null 2>&1").status, 1);
	EXPECT_TRUE(e2fsck_clean(cut_img, &report)) << report;
	EXPECT_TRUE(debugfs(cut_img, "cat /w") == w);
	EXPECT_TRUE(debugfs(cut_img, "cat /m") == m);
}

} // namespace
