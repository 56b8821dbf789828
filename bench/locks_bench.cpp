// An uncontended F_SETLK write lock and unlock of one byte, on a file that holds 100 other
// owners' locks, against the host's own fcntl locks on a /dev/shm file set up the same way
// (the other owners there are 100 open files holding OFD locks, since one process is one
// POSIX owner). Ours runs the lock core's posix_lock_file with the records fcntl would
// build. Run: build/host/bench_locks.
#include "bench_table.h"
#include <mutex>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/filelock.h>
#include <ombri/fs.h>
#include <ombri/slab.h>
#include <ombri/string.h>

bool host_locks_setup(int others);
bool host_locks_pair(long at);

namespace {

constexpr int kOthers = 100;

std::once_flag booted;
struct inode *bench_inode;
struct file *bench_file;
bool host_ready;

struct file_lock byte_lock(void *owner, unsigned char type, loff_t at, unsigned int flags)
{
	struct file_lock fl;
	locks_init_lock(&fl);
	fl.fl_owner = owner;
	fl.fl_pid = 1;
	fl.fl_file = bench_file;
	fl.fl_flags = FL_POSIX | flags;
	fl.fl_type = type;
	fl.fl_start = at;
	fl.fl_end = at;
	return fl;
}

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		filelock_init();
		// The lock core reaches only the file's inode and the inode's lock context.
		bench_inode = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL);
		bench_file = (struct file *)kzalloc(sizeof(struct file), GFP_KERNEL);
		static const struct file_operations no_ops = {};
		bench_file->f_inode = bench_inode;
		bench_file->f_op = &no_ops;
		for (int i = 0; i < kOthers; i++) {
			struct file_lock fl = byte_lock((void *)(uintptr_t)(0x1000 + 16 * i), F_WRLCK, 2 * i, FL_OFDLCK);
			posix_lock_file(bench_file, &fl, nullptr);
		}

		host_ready = host_locks_setup(kOthers);
	});
}

void BM_posix_lock_file(benchmark::State &state)
{
	boot_once();
	host_play_cpu(0);
	void *me = (void *)0x7000;
	for (auto _ : state) {
		struct file_lock lock = byte_lock(me, F_WRLCK, 1000, 0);
		if (posix_lock_file(bench_file, &lock, nullptr)) {
			state.SkipWithError("lock failed");
			break;
		}
		struct file_lock unlock = byte_lock(me, F_UNLCK, 1000, 0);
		posix_lock_file(bench_file, &unlock, nullptr);
	}
}
BENCHMARK(BM_posix_lock_file);

void BM_host_fcntl_setlk(benchmark::State &state)
{
	boot_once();
	if (!host_ready)
		state.SkipWithError("host set-up failed");
	for (auto _ : state) {
		if (!host_locks_pair(1000)) {
			state.SkipWithError("host lock failed");
			break;
		}
	}
}
BENCHMARK(BM_host_fcntl_setlk);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"lock+unlock among 100 owners (host fcntl)", "BM_posix_lock_file", "BM_host_fcntl_setlk"},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
