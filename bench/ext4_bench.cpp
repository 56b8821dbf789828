// Mounting an ext4 volume. Run: build/host/bench_ext4.
//  - BM_ext4_mount_ro / BM_debugfs_stats: a sparse 256 GiB image made by mkfs.ext4 (4 KiB
//    blocks, flex_bg, metadata_csum, 64-byte descriptors, no journal: 2048 groups). Ours:
//    the image's written pages on a RAM disk, mounted with ro,noload and unmounted, which
//    reads the superblock and every descriptor and verifies their checksums; the peer:
//    debugfs -c -R stats of the image in /dev/shm, as a program run from its start, which
//    reads the same superblock and descriptors. The time of one mount is the figure to read.
//  - BM_ext4_fallocate_1g / BM_debugfs_fallocate: 1 GiB of unwritten blocks given to an
//    empty file of a 4 GiB image (4 KiB blocks, mkfs.ext4's defaults with a journal). Ours:
//    the image on a fresh RAM disk, mounted, one create mapping per 8 MiB in a handle of its
//    own, then a commit; the peer: debugfs -w -R "fallocate /f 0 262143" of a copy of the
//    image in /dev/shm, as a program run from its start.
//  - BM_ext4_xattr_10k / BM_host_xattr_10k: one 32-byte "trusted." attribute set and then
//    read on each of 10,000 empty files (they fit in the inodes' attribute areas). Ours: a
//    mke2fs -d image (256-byte inodes) on a RAM disk, each file's inode looked up and its
//    attribute set in a handle of its own and read back; the peer: the host's setxattr and
//    getxattr on the same files in /dev/shm.
//  - BM_ext4_files_10k / BM_host_files_10k / BM_mke2fs_tree_10k: 10,000 files of 4 KiB
//    created and written in one directory, then the volume synced. Ours: an empty mkfs.ext4
//    volume (4 KiB blocks, a journal, data=ordered) on a fresh RAM disk, each file opened
//    with O_CREAT, written with one 4 KiB call and closed through the VFS, then syncfs; the
//    peers: the same loop through the host's own calls in /dev/shm with syncfs, and
//    mke2fs -t ext4 -d writing the same tree into an image in /dev/shm (an ext4 writer).
//  - BM_ext4_seq_64m / BM_host_seq_64m: one file written sequentially in 64 calls of 1 MiB
//    and then fsynced, ours on the same kind of volume, the peer in /dev/shm.
//  - BM_ext4_resize_16g / BM_resize2fs_16g: a 1 GiB volume (4 KiB blocks, mkfs.ext4's
//    defaults: flex_bg, a journal, the resize inode) grown to 16 GiB. Ours: the image's
//    written pages on a fresh RAM disk of the larger size, mounted, and the resize command's
//    path (the growth lock, `ext4_resize_fs`, the journal flushed); the peer: resize2fs -f of
//    a copy of the image enlarged to 16 GiB in /dev/shm, offline, as a program run from its
//    start.
#include "bench_table.h"

#include <chrono>
#include <filesystem>

#include "../fs/ext4/tests/ext4_files.h"
#include "../fs/ext4/ext4_extents.h"
#include "../fs/ext4/ext4_internal.h"

#include "../fs/ext4/xattr.h"

#include <ombri/ext4_jbd2.h>
#include <ombri/mbcache.h>

using namespace ext4_test;

std::vector<std::pair<uint64_t, std::vector<uint8_t>>> ext4_bench_written_pages(const char *path, unsigned page);
double ext4_bench_host_xattrs(const char *dir, int count);
double ext4_bench_host_files(const char *dir, int count, unsigned size);
double ext4_bench_host_sequential(const char *path, unsigned calls, unsigned size);

namespace {

std::string image, falloc_image, falloc_copy, xattr_dir, xattr_image;
std::vector<unsigned long> xattr_inos;
std::vector<std::pair<uint64_t, std::vector<uint8_t>>> xattr_pages;
constexpr int kXattrFiles = 10000;
unsigned long falloc_ino;
std::vector<std::pair<uint64_t, std::vector<uint8_t>>> falloc_pages;
// The 4 KiB pages of the image's written extents that are not all zero, and their bytes.
std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pages;
// The empty volume of the write runs, the host's directory and file of their peers, and the
// tree the image writer copies.
constexpr int kFiles = 10000;
constexpr unsigned kFileSize = 4096, kSeqCall = 1u << 20, kSeqCalls = 64;
std::string write_image, host_dir, host_file, tree_dir, tree_image;
std::string resize_image, resize_copy;
std::vector<std::pair<uint64_t, std::vector<uint8_t>>> resize_pages;
constexpr u64 kResizeBlocks = (16ull << 30) / kBlock;

void prepare()
{
	image = scratch("bench-ext4.img");
	sh("mkfs.ext4 -q -F -b 4096 -O ^has_journal,flex_bg,metadata_csum,64bit " + image + " 256G");
	pages = ext4_bench_written_pages(image.c_str(), kBlock);
	std::string dir = scratch("bench-ext4-d");
	sh("rm -rf " + dir + " && mkdir -p " + dir + " && touch " + dir + "/f");
	falloc_image = scratch("bench-ext4-falloc.img");
	falloc_copy = scratch("bench-ext4-falloc-copy.img");
	sh("mkfs.ext4 -q -F -b 4096 -d " + dir + " " + falloc_image + " 4G");
	sh("rm -rf " + dir);
	falloc_ino = files_of(falloc_image)["f"];
	falloc_pages = ext4_bench_written_pages(falloc_image.c_str(), kBlock);
	xattr_dir = scratch("bench-ext4-xattr-d");
	xattr_image = scratch("bench-ext4-xattr.img");
	sh("rm -rf " + xattr_dir + " && mkdir -p " + xattr_dir + " && cd " + xattr_dir +
	   " && python3 -c \"[open('x%d' % i, 'w') for i in range(" + std::to_string(kXattrFiles) + ")]\"");
	sh("mkfs.ext4 -q -F -I 256 -N 20000 -d " + xattr_dir + " " + xattr_image + " 256M");
	auto files = files_of(xattr_image);
	for (int i = 0; i < kXattrFiles; i++)
		xattr_inos.push_back(files["x" + std::to_string(i)]);
	xattr_pages = ext4_bench_written_pages(xattr_image.c_str(), kBlock);
	resize_image = scratch("bench-ext4-resize.img");
	resize_copy = scratch("bench-ext4-resize-copy.img");
	sh("mkfs.ext4 -q -F -b 4096 " + resize_image + " 1G");
	resize_pages = ext4_bench_written_pages(resize_image.c_str(), kBlock);
	write_image = scratch("bench-ext4-write.img");
	sh("mkfs.ext4 -q -F -b 4096 -N 16384 " + write_image + " 512M");
	host_dir = scratch("bench-ext4-host-d");
	host_file = scratch("bench-ext4-host-seq");
	tree_dir = scratch("bench-ext4-tree-d");
	tree_image = scratch("bench-ext4-tree.img");
	sh("rm -rf " + tree_dir + " && mkdir -p " + tree_dir + "/d && cd " + tree_dir +
	   "/d && python3 -c \"[open('f%d' % i, 'wb').write(b'x' * " + std::to_string(kFileSize) + ") for i in range(" +
	   std::to_string(kFiles) + ")]\"");
}

// The write runs' volume, mounted afresh on a RAM disk of its own.
struct write_volume {
	files_mount fm{write_image};
	bool ok() const { return !fm.m.err && fm.mnt && !IS_ERR(fm.mnt); }
};

void BM_ext4_files_10k(benchmark::State &state)
{
	run([&] {
		for (auto _ : state) {
			write_volume v;
			if (!v.ok() || v.fm.mkdir("d")) {
				state.SkipWithError("mount or mkdir failed");
				break;
			}
			std::string data(kFileSize, 'x');
			auto t0 = std::chrono::steady_clock::now();
			bool ok = true;
			for (int i = 0; i < kFiles && ok; i++)
				ok = v.fm.write_new("d/f" + std::to_string(i), data) == (ssize_t)kFileSize;
			ok = ok && sync_filesystem(v.fm.sb()) == 0;
			state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
			if (!ok) {
				state.SkipWithError("write or syncfs failed");
				break;
			}
		}
	});
}
BENCHMARK(BM_ext4_files_10k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_host_files_10k(benchmark::State &state)
{
	for (auto _ : state) {
		sh("rm -rf " + host_dir + " && mkdir -p " + host_dir);
		double secs = ext4_bench_host_files(host_dir.c_str(), kFiles, kFileSize);
		if (secs < 0) {
			state.SkipWithError("host writes failed");
			break;
		}
		state.SetIterationTime(secs);
	}
	sh("rm -rf " + host_dir);
}
BENCHMARK(BM_host_files_10k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_mke2fs_tree_10k(benchmark::State &state)
{
	for (auto _ : state) {
		unlink(tree_image.c_str());
		auto t0 = std::chrono::steady_clock::now();
		shell_result r = sh("mke2fs -q -F -t ext4 -b 4096 -N 16384 -d " + tree_dir + " " + tree_image + " 512M");
		double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		if (r.status) {
			state.SkipWithError("mke2fs failed");
			break;
		}
		state.SetIterationTime(secs);
	}
}
BENCHMARK(BM_mke2fs_tree_10k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ext4_seq_64m(benchmark::State &state)
{
	run([&] {
		for (auto _ : state) {
			write_volume v;
			struct file *f = v.ok() ? v.fm.open("seq", O_WRONLY | O_CREAT | O_TRUNC) : nullptr;
			if (!f || IS_ERR(f)) {
				state.SkipWithError("mount or open failed");
				break;
			}
			std::vector<char> data(kSeqCall, 'y');
			loff_t pos = 0;
			bool ok = true;
			auto t0 = std::chrono::steady_clock::now();
			for (unsigned i = 0; i < kSeqCalls && ok; i++)
				ok = kernel_write(f, data.data(), data.size(), &pos) == (ssize_t)kSeqCall;
			ok = ok && vfs_fsync(f, 0) == 0;
			state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
			fput(f);
			flush_delayed_fput();
			if (!ok) {
				state.SkipWithError("write or fsync failed");
				break;
			}
		}
	});
}
BENCHMARK(BM_ext4_seq_64m)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_host_seq_64m(benchmark::State &state)
{
	for (auto _ : state) {
		double secs = ext4_bench_host_sequential(host_file.c_str(), kSeqCalls, kSeqCall);
		if (secs < 0) {
			state.SkipWithError("host writes failed");
			break;
		}
		state.SetIterationTime(secs);
	}
	unlink(host_file.c_str());
}
BENCHMARK(BM_host_seq_64m)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ext4_mount_ro(benchmark::State &state)
{
	run([&] {
		static ramdisk *disk = nullptr;
		if (!disk) {
			disk = new ramdisk(kBlock);
			for (auto &pg : pages)
				disk->io(REQ_OP_WRITE, pg.first, pg.second.data());
		}
		for (auto _ : state) {
			// Unmount drops the device's cache: every mount reads the disk again.
			auto t0 = std::chrono::steady_clock::now();
			{
				mount_of m(disk->bdev, SB_RDONLY, "noload");
				if (m.err)
					state.SkipWithError("mount failed");
			}
			state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
		}
	});
}
BENCHMARK(BM_ext4_mount_ro)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_debugfs_stats(benchmark::State &state)
{
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		shell_result r = sh("debugfs -c -R stats " + image);
		double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		if (r.status)
			state.SkipWithError("debugfs failed");
		state.SetIterationTime(secs);
	}
}
BENCHMARK(BM_debugfs_stats)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ext4_fallocate_1g(benchmark::State &state)
{
	run([&] {
		for (auto _ : state) {
			ramdisk disk(kBlock);
			for (auto &pg : falloc_pages)
				disk.io(REQ_OP_WRITE, pg.first, pg.second.data());
			mount_of m(disk.bdev, 0, nullptr);
			struct inode *inode = m.err ? nullptr : ext4_iget(m.sb, falloc_ino, EXT4_IGET_NORMAL);
			if (!inode || IS_ERR(inode)) {
				state.SkipWithError("mount or iget failed");
				break;
			}
			const u32 chunk = 2048, total = 262144;
			auto t0 = std::chrono::steady_clock::now();
			for (u32 at = 0; at < total;) {
				handle_t *h = ext4_journal_start(inode, EXT4_HT_MAP_BLOCKS, 64);
				struct ext4_map_blocks map = {};
				map.m_lblk = at;
				map.m_len = chunk - at % chunk;
				int got = ext4_map_blocks(h, inode, &map, EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT);
				ext4_mark_inode_dirty(h, inode);
				ext4_journal_stop(h);
				if (got <= 0) {
					state.SkipWithError("mapping failed");
					break;
				}
				at += (u32)got;
			}
			ext4_force_commit_volume(m.sb);
			state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
			iput(inode);
		}
	});
}
BENCHMARK(BM_ext4_fallocate_1g)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_debugfs_fallocate(benchmark::State &state)
{
	for (auto _ : state) {
		std::filesystem::copy_file(falloc_image, falloc_copy, std::filesystem::copy_options::overwrite_existing);
		auto t0 = std::chrono::steady_clock::now();
		shell_result r = sh("debugfs -w -R 'fallocate /f 0 262143' " + falloc_copy);
		double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		if (r.status)
			state.SkipWithError("debugfs failed");
		state.SetIterationTime(secs);
	}
}
BENCHMARK(BM_debugfs_fallocate)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ext4_xattr_10k(benchmark::State &state)
{
	static bool ready = mbcache_init() == 0;
	(void)ready;
	run([&] {
		for (auto _ : state) {
			ramdisk disk(kBlock);
			for (auto &pg : xattr_pages)
				disk.io(REQ_OP_WRITE, pg.first, pg.second.data());
			mount_of m(disk.bdev, 0, nullptr);
			if (m.err) {
				state.SkipWithError("mount failed");
				break;
			}
			char value[32], back[32];
			for (int i = 0; i < 32; i++)
				value[i] = (char)('a' + i % 26);
			auto t0 = std::chrono::steady_clock::now();
			for (unsigned long ino : xattr_inos) {
				struct inode *inode = ext4_iget(m.sb, ino, EXT4_IGET_NORMAL);
				if (IS_ERR(inode) ||
				    ext4_xattr_set(inode, EXT4_XATTR_INDEX_TRUSTED, "bench", value, sizeof(value), 0) ||
				    ext4_xattr_lookup(inode, EXT4_XATTR_INDEX_TRUSTED, "bench", back, sizeof(back)) != 32) {
					state.SkipWithError("set or look-up failed");
					break;
				}
				iput(inode);
			}
			state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
		}
	});
}
BENCHMARK(BM_ext4_xattr_10k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_host_xattr_10k(benchmark::State &state)
{
	for (auto _ : state) {
		double secs = ext4_bench_host_xattrs(xattr_dir.c_str(), kXattrFiles);
		if (secs < 0) {
			state.SkipWithError("host setxattr failed");
			break;
		}
		state.SetIterationTime(secs);
	}
}
BENCHMARK(BM_host_xattr_10k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ext4_resize_16g(benchmark::State &state)
{
	run([&] {
		for (auto _ : state) {
			ramdisk disk(kBlock);
			for (auto &pg : resize_pages)
				disk.io(REQ_OP_WRITE, pg.first, pg.second.data());
			mount_of m(disk.bdev, 0, nullptr);
			if (m.err) {
				state.SkipWithError("mount failed");
				break;
			}
			auto t0 = std::chrono::steady_clock::now();
			int err = ext4_resize_begin(m.sb);
			if (!err) {
				err = ext4_resize_fs(m.sb, kResizeBlocks);
				journal_t *j = EXT4_SB(m.sb)->journal;
				jbd2_journal_lock_updates(j);
				int flushed = jbd2_journal_flush(j);
				jbd2_journal_unlock_updates(j);
				ext4_resize_finish(m.sb);
				err = err ? err : flushed;
			}
			state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
			if (err || ext4_blocks_count(EXT4_SB(m.sb)->disk_super, true) != kResizeBlocks) {
				state.SkipWithError("resize failed");
				break;
			}
		}
	});
}
BENCHMARK(BM_ext4_resize_16g)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_resize2fs_16g(benchmark::State &state)
{
	for (auto _ : state) {
		std::filesystem::copy_file(resize_image, resize_copy, std::filesystem::copy_options::overwrite_existing);
		sh("truncate -s 16G " + resize_copy);
		auto t0 = std::chrono::steady_clock::now();
		shell_result r = sh("resize2fs -f " + resize_copy + " 16G");
		double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		if (r.status)
			state.SkipWithError("resize2fs failed");
		state.SetIterationTime(secs);
	}
}
BENCHMARK(BM_resize2fs_16g)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

const std::vector<bench_table::row> rows = {
	{"ext4 mount ro,noload of 2048 groups (debugfs -c stats)", "BM_ext4_mount_ro/iterations:20/manual_time",
	 "BM_debugfs_stats/iterations:20/manual_time", bench_table::clock_kind::real},
	{"ext4 unwritten allocation of 1 GiB (debugfs fallocate)", "BM_ext4_fallocate_1g/iterations:5/manual_time",
	 "BM_debugfs_fallocate/iterations:5/manual_time", bench_table::clock_kind::real},
	{"ext4 set and read a 32-byte attribute on 10,000 files (host setxattr on /dev/shm)",
	 "BM_ext4_xattr_10k/iterations:5/manual_time", "BM_host_xattr_10k/iterations:5/manual_time",
	 bench_table::clock_kind::real},
	{"ext4 create and write 10,000 files of 4 KiB, then syncfs (host calls on /dev/shm)",
	 "BM_ext4_files_10k/iterations:3/manual_time", "BM_host_files_10k/iterations:3/manual_time",
	 bench_table::clock_kind::real},
	{"ext4 create and write 10,000 files of 4 KiB, then syncfs (mke2fs -t ext4 -d of the tree)",
	 "BM_ext4_files_10k/iterations:3/manual_time", "BM_mke2fs_tree_10k/iterations:3/manual_time",
	 bench_table::clock_kind::real},
	{"ext4 sequential 64 MiB write in 1 MiB calls, then fsync (host calls on /dev/shm)",
	 "BM_ext4_seq_64m/iterations:3/manual_time", "BM_host_seq_64m/iterations:3/manual_time",
	 bench_table::clock_kind::real},
	{"ext4 online growth of a 1 GiB volume to 16 GiB (resize2fs offline on /dev/shm)",
	 "BM_ext4_resize_16g/iterations:5/manual_time", "BM_resize2fs_16g/iterations:5/manual_time",
	 bench_table::clock_kind::real},
};

} // namespace

int main(int argc, char **argv)
{
	sleepers::machine_env->SetUp();
	// The write runs hold their volume on a RAM disk of the machine's own memory beside
	// the page cache: 64 MiB of data is 128 MiB of pages.
	vfs_test::machine_up(1024ul << 20);
	// The RAM disks hold the whole volume's address range; pages exist only where written.
	ramdisk_kib = 256ul * 1024 * 1024;
	prepare();
	int ret = bench_table::run(argc, argv, rows);
	unlink(image.c_str());
	unlink(falloc_image.c_str());
	unlink(falloc_copy.c_str());
	unlink(xattr_image.c_str());
	unlink(write_image.c_str());
	unlink(resize_image.c_str());
	unlink(resize_copy.c_str());
	unlink(tree_image.c_str());
	sh("rm -rf " + xattr_dir + " " + tree_dir);
	return ret;
}
