// An anonymous page's round trip through swap. Run: build/host/bench_swap.
//  - BM_swap_page_out_in: one 4 KiB anonymous page of the benchmark's own address space is
//    paged out with MADV_PAGEOUT (reclaim gives it a slot and the swap cache, and writes it
//    to an area on a memory disk), then written once, which faults it back from the disk
//    and dirties it, so that every round writes and reads the page.
//  - BM_host_pwrite_pread: the host's pwrite(2) and pread(2) of 4 KiB at a random offset of
//    a file in its shared-memory file system.
// Over the uninstrumented kernel library on the tests' simulated machine; the ratio of the
// per-round times is the figure to read.
#include "bench_table.h"
#include "host_file.h"
#include <memory>
#include <mutex>

#include "../mm/tests/swap_fixture.h"
#include "../mm/tests/tmpfs_fixture.h"

#include <ombri/mm.h>
#include <ombri/swap.h>
#include <ombri/vmstat.h>
#include <uapi/ombri/mman.h>

namespace {

constexpr unsigned long kArea = 0x40000000;
constexpr unsigned long kSlots = 64;
constexpr size_t kHostFile = 64 << 20;

std::once_flag booted;
int swapon_result = -1;

unsigned long event(enum vm_event_item item)
{
	unsigned long v[NR_VM_EVENT_ITEMS];
	all_vm_events(v);
	return v[item];
}

void boot_once()
{
	std::call_once(booted, [] {
		sleepers::machine_env->SetUp();
		swap_test::run([] {
			// The area lives as long as the process: its disk and node are never freed.
			auto *disk = new block_test::memdisk(swap_test::header_disk("benchswap", kSlots, kSlots - 1));
			auto *nodes = new bdev_test::blk_nodes;
			swapon_result = swapon_file("benchswap", nodes->open(disk_devt(disk->disk)), 0);
		});
		// The benchmark's own thread is the process whose page goes out.
		anon_vma_init();
		struct mm_struct *mm = mm_alloc();
		mm->task_size = 1UL << 39;
		current->flags &= ~PF_KTHREAD;
		current->mm = current->active_mm = mm;
		host_user_window(0, nullptr, 0);
		tmpfs_test::map_anon(kArea, 4096);
		tmpfs_test::user_write(kArea, std::string(4096, 'p'));
		host_file_create(kHostFile, 128 << 10);
	});
}

void BM_swap_page_out_in(benchmark::State &state)
{
	boot_once();
	if (swapon_result) {
		state.SkipWithError("swapon failed");
		return;
	}
	struct mm_struct *mm = current->mm;
	unsigned long out = event(PSWPOUT), in = event(PSWPIN);
	unsigned long rounds = 0;
	for (auto _ : state) {
		if (do_madvise(current, mm, kArea, 4096, MADV_PAGEOUT)) {
			state.SkipWithError("MADV_PAGEOUT failed");
			break;
		}
		// A write fault: read back from the disk, out of the swap cache, dirty again.
		unsigned long word = rounds;
		if (copy_to_user((void __user *)kArea, &word, sizeof(word))) {
			state.SkipWithError("the fault failed");
			break;
		}
		rounds++;
	}
	// Every round must have gone to the disk and back.
	if (event(PSWPOUT) - out != rounds || event(PSWPIN) - in != rounds)
		state.SkipWithError("a round did not write and read the page");
}
BENCHMARK(BM_swap_page_out_in);

void BM_host_pwrite_pread(benchmark::State &state)
{
	boot_once();
	static char buf[4096];
	unsigned long long rnd = 12345;
	for (auto _ : state) {
		long pos = (long)(random_sector(rnd, kHostFile >> 9) << 9);
		if (!host_file_pwrite(buf, sizeof(buf), pos) || !host_file_pread(buf, sizeof(buf), pos)) {
			state.SkipWithError("short transfer");
			break;
		}
	}
}
BENCHMARK(BM_host_pwrite_pread);

const std::vector<bench_table::row> rows = {
	{"4 KiB anonymous page out to swap and back (host pwrite+pread)", "BM_swap_page_out_in",
	 "BM_host_pwrite_pread"},
};

} // namespace

int main(int argc, char **argv)
{
	int ret = bench_table::run(argc, argv, rows);
	host_file_close();
	return ret;
}
