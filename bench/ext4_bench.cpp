// Mounting an ext4 volume. Run: build/host/bench_ext4.
//  - BM_ext4_mount_ro / BM_debugfs_stats: a sparse 256 GiB image made by mkfs.ext4 (4 KiB
//    blocks, flex_bg, metadata_csum, 64-byte descriptors, no journal: 2048 groups). Ours:
//    the image's written pages on a RAM disk, mounted with ro,noload and unmounted, which
//    reads the superblock and every descriptor and verifies their checksums; the peer:
//    debugfs -c -R stats of the image in /dev/shm, as a program run from its start, which
//    reads the same superblock and descriptors. The time of one mount is the figure to read.
#include "bench_table.h"

#include <chrono>

#include "../fs/ext4/tests/ext4_fixture.h"

using namespace ext4_test;

std::vector<std::pair<uint64_t, std::vector<uint8_t>>> ext4_bench_written_pages(const char *path, unsigned page);

namespace {

std::string image;
// The 4 KiB pages of the image's written extents that are not all zero, and their bytes.
std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pages;

void prepare()
{
	image = scratch("bench-ext4.img");
	sh("mkfs.ext4 -q -F -b 4096 -O ^has_journal,flex_bg,metadata_csum,64bit " + image + " 256G");
	pages = ext4_bench_written_pages(image.c_str(), kBlock);
}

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

const std::vector<bench_table::row> rows = {
	{"ext4 mount ro,noload of 2048 groups (debugfs -c stats)", "BM_ext4_mount_ro/iterations:20/manual_time",
	 "BM_debugfs_stats/iterations:20/manual_time", bench_table::clock_kind::real},
};

} // namespace

int main(int argc, char **argv)
{
	sleepers::machine_env->SetUp();
	// The RAM disks hold the whole volume's address range; pages exist only where written.
	ramdisk_kib = 256ul * 1024 * 1024;
	prepare();
	int ret = bench_table::run(argc, argv, rows);
	unlink(image.c_str());
	return ret;
}
