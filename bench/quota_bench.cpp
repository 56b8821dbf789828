// Listing every id of a user quota file. Run: build/host/bench_quota.
//  - BM_quota_next_10k / BM_debugfs_lq_10k: a volume of mkfs.ext4 -O quota filled by
//    mke2fs -d with 10,000 files of 10,000 owners (e2fsck brings the quota inodes up to date).
//    Ours: the image on a RAM disk, mounted, and every id of the user quota read in order
//    with the next-id call behind Q_GETNEXTQUOTA; the peer: debugfs -R "lq user" of the
//    same image in /dev/shm, as a program run from its start, listing the same quota inode.
#include "bench_table.h"

#include <chrono>

#include "../fs/ext4/tests/ext4_fixture.h"

#include <ombri/quotaops.h>

extern "C" int quota_v2_register_formats(void);
std::vector<std::pair<uint64_t, std::vector<uint8_t>>> ext4_bench_written_pages(const char *path, unsigned page);

using namespace ext4_test;

namespace {

constexpr int kIds = 10000;
std::string image;
std::vector<std::pair<uint64_t, std::vector<uint8_t>>> image_pages;

void prepare()
{
	std::string dir = scratch("bench-quota-d");
	image = scratch("bench-quota.img");
	sh("rm -rf " + dir + " && mkdir -p " + dir + " && cd " + dir + " && python3 -c \"import os\n"
	   "for i in range(" + std::to_string(kIds) + "):\n open('f%d' % i, 'w').close(); os.chown('f%d' % i, 10000 + i, 100)\"");
	sh("mkfs.ext4 -q -F -I 256 -N 20000 -O quota -E quotatype=usrquota -d " + dir + " " + image +
	   " 128M && e2fsck -fy " + image + " >/dev/null 2>&1");
	sh("rm -rf " + dir);
	image_pages = ext4_bench_written_pages(image.c_str(), kBlock);
}

void BM_quota_next_10k(benchmark::State &state)
{
	run([&] {
		dquot_cache_init();
		quota_v2_register_formats();
		for (auto _ : state) {
			ramdisk disk(kBlock);
			for (auto &pg : image_pages)
				disk.io(REQ_OP_WRITE, pg.first, pg.second.data());
			mount_of m(disk.bdev, 0, nullptr);
			if (m.err) {
				state.SkipWithError("mount failed");
				break;
			}
			auto t0 = std::chrono::steady_clock::now();
			int seen = 0;
			struct kqid q = make_kqid(nullptr, USRQUOTA, 0);
			struct qc_dqblk d;
			while (m.sb->s_qcop->get_nextdqblk(m.sb, &q, &d) == 0) {
				seen++;
				if (++q.id == 0)
					break;
			}
			state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
			if (seen < kIds)
				state.SkipWithError("ids missing");
		}
	});
}
BENCHMARK(BM_quota_next_10k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_debugfs_lq_10k(benchmark::State &state)
{
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		shell_result r = sh("debugfs -R 'lq user' " + image + " >/dev/null 2>&1");
		double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		if (r.status)
			state.SkipWithError("debugfs failed");
		state.SetIterationTime(secs);
	}
}
BENCHMARK(BM_debugfs_lq_10k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

const std::vector<bench_table::row> rows = {
	{"quota: every id of a 10,000-id user quota file by next id (debugfs lq user)",
	 "BM_quota_next_10k/iterations:5/manual_time", "BM_debugfs_lq_10k/iterations:5/manual_time",
	 bench_table::clock_kind::real},
};

} // namespace

int main(int argc, char **argv)
{
	sleepers::machine_env->SetUp();
	prepare();
	int ret = bench_table::run(argc, argv, rows);
	unlink(image.c_str());
	return ret;
}
