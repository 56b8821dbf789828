// 4 KiB reads of a cached file through the I/O ring, 32 per io_uring_enter, against the
// host's own ring reading a file in its shared-memory file system the same way, on one
// thread, over the uninstrumented kernel library on the tests' simulated machine. Run:
// build/host/bench_io_uring. The ratio of the per-batch times is the figure to read.
#include "bench_table.h"
#include <mutex>

#include "../fs/tests/event_files_fixture.h"
#include "../mm/tests/tmpfs_fixture.h"
#include "../net/core/tests/net_fixture.h"

#include <ombri/io_uring.h>
#include <ombri/shmem_fs.h>
#include <ombri/uio.h>
#include <uapi/ombri/io_uring.h>
#include <uapi/ombri/mman.h>

extern "C" {
long sys_io_uring_setup(u32 entries, struct io_uring_params *params);
long sys_io_uring_enter(unsigned int fd, u32 to_submit, u32 min_complete, u32 flags, const sigset_t *sig,
			size_t sigsz);
long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		     unsigned long fd, unsigned long pgoff);
}
void host_ring_setup(size_t file_bytes, unsigned batch, size_t block);
bool host_ring_batch();

namespace {

constexpr unsigned kBatch = 32;
constexpr size_t kBlock = 4096;
constexpr size_t kFileBytes = 1 << 20;
constexpr unsigned long kArea = 0x40000000;

std::once_flag booted;
int file_fd = -1, ring_fd = -1;
struct io_uring_params params;
char *rings, *sqes_k; // the kernel's view of the mapped user pages, through user addresses
unsigned long rings_u, sqes_u, iovs_u;
unsigned long batches_done;

template <typename T> T uget(unsigned long addr)
{
	T v;
	(void)copy_from_user(&v, (const void *)addr, sizeof(T));
	return v;
}
template <typename T> void uput(unsigned long addr, T v) { (void)copy_to_user((void *)addr, &v, sizeof(T)); }

void boot_once()
{
	std::call_once(booted, [] {
		sleepers::machine_env->SetUp();
		// The ring's own socket is a local one: the network machine comes up too.
		net_test::machine_up();
		// Made from a task, into the table the boot task shares with kernel threads.
		vfs_test::run_in_task([] {
			pipe_test::pipefs_up();
			anon_inode_init();
			io_uring_init();
			struct file *f = shmem_file_setup("ring-bench", 0, 0);
			std::string zeros(kFileBytes, '\0');
			loff_t pos = 0;
			kernel_write(f, zeros.data(), zeros.size(), &pos);
			file_fd = get_unused_fd_flags(0);
			fd_install((unsigned)file_fd, f);
		});
		// The benchmark's own thread is the ring's process: it gets an address space.
		anon_vma_init();
		mm_zero_page_init();
		struct mm_struct *mm = mm_alloc();
		mm->task_size = 1UL << 39;
		current->flags &= ~PF_KTHREAD;
		current->mm = current->active_mm = mm;
		host_user_window(0, nullptr, 0);
		tmpfs_test::map_anon(kArea, 1 << 20);
		auto up = (struct io_uring_params *)kArea;
		uput(kArea, params);
		ring_fd = (int)sys_io_uring_setup(kBatch, up);
		params = uget<struct io_uring_params>(kArea);
		rings_u = (unsigned long)ksys_mmap_pgoff(0, params.sq_off.array + 4 * kBatch, PROT_READ | PROT_WRITE,
							 MAP_SHARED, (unsigned)ring_fd, 0);
		sqes_u = (unsigned long)ksys_mmap_pgoff(0, 64 * kBatch, PROT_READ | PROT_WRITE, MAP_SHARED,
							(unsigned)ring_fd, IORING_OFF_SQES >> 12);
		// One iovec and one 4 KiB buffer per entry.
		iovs_u = kArea + 4096;
		for (unsigned i = 0; i < kBatch; i++)
			uput(iovs_u + 16 * i, iovec{(void *)(kArea + 65536 + i * kBlock), kBlock});
		host_ring_setup(kFileBytes, kBatch, kBlock);
	});
}

// One batch: 32 reads at the next 32 blocks, submitted and waited for in one call.
bool ring_batch()
{
	u32 tail = uget<u32>(rings_u + params.sq_off.tail);
	for (unsigned i = 0; i < kBatch; i++) {
		struct io_uring_sqe s = {};
		s.opcode = IORING_OP_READV;
		s.fd = file_fd;
		s.off = ((batches_done * kBatch + i) * kBlock) % kFileBytes;
		s.addr = iovs_u + 16 * i;
		s.len = 1;
		s.user_data = i;
		u32 slot = (tail + i) & (kBatch - 1);
		(void)copy_to_user((void *)(sqes_u + 64 * slot), &s, sizeof(s));
		uput<u32>(rings_u + params.sq_off.array + 4 * slot, slot);
	}
	uput<u32>(rings_u + params.sq_off.tail, tail + kBatch);
	if (sys_io_uring_enter((unsigned)ring_fd, kBatch, kBatch, IORING_ENTER_GETEVENTS, nullptr, 0) != kBatch)
		return false;
	u32 head = uget<u32>(rings_u + params.cq_off.head);
	u32 cq_tail = uget<u32>(rings_u + params.cq_off.tail);
	bool ok = cq_tail - head == kBatch;
	for (; head != cq_tail; head++)
		ok &= uget<s32>(rings_u + params.cq_off.cqes + 16 * (head & (params.cq_entries - 1)) + 8) == (s32)kBlock;
	uput<u32>(rings_u + params.cq_off.head, head);
	batches_done++;
	return ok;
}

void BM_ring_reads(benchmark::State &state)
{
	boot_once();
	for (auto _ : state)
		if (!ring_batch()) {
			state.SkipWithError("a batch came back short");
			break;
		}
}
BENCHMARK(BM_ring_reads);

void BM_host_ring_reads(benchmark::State &state)
{
	boot_once();
	for (auto _ : state)
		if (!host_ring_batch()) {
			state.SkipWithError("a batch came back short");
			break;
		}
}
BENCHMARK(BM_host_ring_reads);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"32 cached 4 KiB reads per io_uring_enter (host io_uring)", "BM_ring_reads", "BM_host_ring_reads"},
};
} // namespace

int main(int argc, char **argv) { return bench_table::run(argc, argv, rows); }
