// Building an fs-verity tree. Run: build/host/bench_verity.
//  - BM_verity_enable_64m / BM_fsverity_digest_64m: the SHA-256 Merkle tree of a 64 MiB file
//    of random bytes (4 KiB blocks, no salt). Ours: a mkfs.ext4 -O verity -d image holding
//    the file, on a RAM disk, mounted and the file opened read-only, then FS_IOC_ENABLE_VERITY
//    timed alone (reading every data page from the disk, hashing it, writing 129 tree blocks
//    and the descriptor, then writing the file back and dropping its pages); the peer:
//    fsverity digest --hash-alg=sha256 --block-size=4096 of the same file in /dev/shm, as a
//    program run from its start, which computes the same tree.
#include "bench_table.h"

#include <chrono>

#include "../fs/ext4/tests/ext4_files.h"
#include "../kernel/tests/cred_fixture.h"

#include <ombri/fsverity.h>
#include <ombri/key.h>
#include <uapi/ombri/fsverity.h>

using namespace ext4_test;

namespace {

std::string file, image;

void prepare()
{
	std::string dir = scratch("bench-verity-d");
	file = dir + "/big";
	image = scratch("bench-verity.img");
	sh("rm -rf " + dir + " && mkdir -p " + dir + " && head -c 67108864 /dev/urandom > " + file);
	sh("mkfs.ext4 -q -F -b 4096 -O verity -E lazy_itable_init=0 -d " + dir + " " + image + " 200M");
}

void BM_verity_enable_64m(benchmark::State &state)
{
	run([&] {
		static bool up;
		if (!up) {
			key_init();
			up = fsverity_init() == 0;
		}
		cred_test::user_memory um;
		for (auto _ : state) {
			files_mount fm(image);
			if (fm.m.err) {
				state.SkipWithError("mount failed");
				break;
			}
			struct file *f = fm.open("big", O_RDONLY);
			um.reset();
			auto arg = um.alloc<struct fsverity_enable_arg>();
			memset(arg.k, 0, sizeof(*arg.k));
			arg.k->version = 1;
			arg.k->hash_algorithm = FS_VERITY_HASH_ALG_SHA256;
			arg.k->block_size = 4096;
			auto t0 = std::chrono::steady_clock::now();
			long r = f->f_op->unlocked_ioctl(f, FS_IOC_ENABLE_VERITY, (unsigned long)arg.u);
			state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
			if (r) {
				state.SkipWithError("enable failed");
				fput(f);
				break;
			}
			fput(f);
			flush_delayed_fput();
		}
	});
}
BENCHMARK(BM_verity_enable_64m)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_fsverity_digest_64m(benchmark::State &state)
{
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		shell_result r = sh("fsverity digest --hash-alg=sha256 --block-size=4096 " + file + " >/dev/null");
		state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
		if (r.status)
			state.SkipWithError("fsverity digest failed");
	}
}
BENCHMARK(BM_fsverity_digest_64m)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

const std::vector<bench_table::row> rows = {
	{"fs-verity SHA-256 tree of a 64 MiB ext4 file (fsverity digest)", "BM_verity_enable_64m/iterations:3/manual_time",
	 "BM_fsverity_digest_64m/iterations:3/manual_time", bench_table::clock_kind::real},
};

} // namespace

int main(int argc, char **argv)
{
	sleepers::machine_env->SetUp();
	// The volume on a RAM disk of the machine's own memory beside the file's pages.
	vfs_test::machine_up(1024ul << 20);
	prepare();
	int ret = bench_table::run(argc, argv, rows);
	unlink(image.c_str());
	sh("rm -rf " + scratch("bench-verity-d"));
	return ret;
}
