// Journal replay. Run: build/host/bench_jbd2.
//  - BM_jbd2_recover / BM_debugfs_journal_run: a 32 MiB journal (1 KiB blocks, an ext4
//    image of 256 MiB made by mkfs.ext4) holding 500 transactions of 16 blocks each,
//    written by debugfs's journal_open and journal_write. Ours: the image's blocks on a
//    RAM disk, the journal opened over the inode's block map and loaded, which runs the
//    three passes and writes the 8,000 blocks home; the peer: debugfs -w -R journal_run of
//    a copy of the image in /dev/shm, as a program run from its start. Both restart from the
//    same image each iteration; the time of one replay is the figure to read.
#include "bench_table.h"

#include <chrono>
#include <filesystem>

#include "../fs/jbd2/tests/jbd2_images.h"

#include <ombri/swap.h>

using namespace jbd2_test;

namespace {

constexpr unsigned kFsBlock = 1024;
std::string image, copy_path;
std::vector<uint8_t> bytes;
std::vector<uint64_t> pages; // 4 KiB pages of the image that are not all zero
uint64_t journal_blocks;

void prepare()
{
	image = scratch("bench.img");
	copy_path = scratch("bench-copy.img");
	std::string data = scratch("bench-data"), cmds = scratch("bench-cmds");
	sh("mkfs.ext4 -q -F -b 1024 -O has_journal,metadata_csum -J size=32 " + image + " 256M");
	std::vector<uint8_t> d(16 * kFsBlock);
	for (size_t i = 0; i < d.size(); i++)
		d[i] = (uint8_t)(i * 7 + i / kFsBlock);
	spill(data, d);
	std::string script = "jo\n";
	for (int t = 0; t < 500; t++) {
		uint64_t base = 100000 + (uint64_t)(t * 16) % 8000;
		script += "jw -b ";
		for (int i = 0; i < 16; i++)
			script += std::to_string(base + (uint64_t)i) + (i < 15 ? "," : " ");
		script += data + "\n";
	}
	script += "jc\n";
	spill(cmds, std::vector<uint8_t>(script.begin(), script.end()));
	sh("debugfs -w -f " + cmds + " " + image);
	unlink(data.c_str());
	unlink(cmds.c_str());
	g_runs = journal_extents(image);
	for (auto &r : g_runs)
		journal_blocks += r.count;
	bytes = slurp(image);
	block zero(kBlock, 0);
	for (uint64_t p = 0; p * kBlock < bytes.size(); p++)
		if (!std::equal(zero.begin(), zero.end(), bytes.begin() + (long)(p * kBlock)))
			pages.push_back(p);
}

void BM_jbd2_recover(benchmark::State &state)
{
	for (auto _ : state) {
		double secs = 0;
		run([&] {
			static ramdisk *disk = new ramdisk(kFsBlock);
			for (uint64_t p : pages)
				disk->io(REQ_OP_WRITE, p, bytes.data() + p * kBlock);
			invalidate_bdev(disk->bdev);
			lru_add_drain_all();
			invalidate_bdev(disk->bdev);
			inode_journal ij(*disk, journal_blocks, kFsBlock);
			auto t0 = std::chrono::steady_clock::now();
			int err = jbd2_journal_load(ij.j);
			secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
			if (err)
				state.SkipWithError("load failed");
		});
		state.SetIterationTime(secs);
	}
}
BENCHMARK(BM_jbd2_recover)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_debugfs_journal_run(benchmark::State &state)
{
	for (auto _ : state) {
		std::filesystem::copy_file(image, copy_path, std::filesystem::copy_options::overwrite_existing);
		auto t0 = std::chrono::steady_clock::now();
		shell_result r = sh("debugfs -w -R jr " + copy_path);
		double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		if (r.status)
			state.SkipWithError("journal_run failed");
		state.SetIterationTime(secs);
	}
}
BENCHMARK(BM_debugfs_journal_run)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

const std::vector<bench_table::row> rows = {
	{"jbd2 replay of 500 x 16 blocks (debugfs jr)", "BM_jbd2_recover/iterations:5/manual_time",
	 "BM_debugfs_journal_run/iterations:5/manual_time", bench_table::clock_kind::real},
};

} // namespace

int main(int argc, char **argv)
{
	sleepers::machine_env->SetUp();
	ramdisk_kib = 256 * 1024;
	prepare();
	int ret = bench_table::run(argc, argv, rows);
	unlink(image.c_str());
	unlink(copy_path.c_str());
	return ret;
}
